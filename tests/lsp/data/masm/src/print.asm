; PRINT.ASM - prints COUNT characters
        INCLUDE DEFS.INC
CODE    SEGMENT PUBLIC 'CODE'
        ASSUME  CS:CODE
        PUBLIC  PRINT
PRINT   PROC    NEAR
        MOV     CX, COUNT
AGAIN:
        LOOP    AGAIN
        RET
PRINT   ENDP
CODE    ENDS
        END
