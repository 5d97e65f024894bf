; MAIN.ASM - calls PRINT in the other module
        INCLUDE DEFS.INC
CODE    SEGMENT PUBLIC 'CODE'
        ASSUME  CS:CODE
        EXTRN   PRINT:NEAR
        PUBLIC  START
START   PROC    NEAR
        CALL    INIT
        CALL    PRINT
        MOV     CX, COUNT
        CALL    NOWHERE
        RET
START   ENDP
INIT    PROC    NEAR
        mov     ax, count
        CALL    BUILT_P
        RET
INIT    ENDP
        MKPROC  BUILT
CODE    ENDS
        END     START
