; KBD.ASM - keyboard input
CODE    SEGMENT PUBLIC 'CODE'
        ASSUME  CS:CODE, DS:DATA
        PUBLIC  KBDINIT, GETKEY
KBDINIT PROC    NEAR
        MOV     AX, 3509H
        MOV     WORD PTR OLDVEC, BX
        MOV     BX, 0
        MOV     KBDBUF, BL
        RET
KBDINIT ENDP

; returns the next key in AL
GETKEY  PROC    NEAR
        EXTRN   KEYCOUNT:BYTE, EXITCODE:BYTE
WAITKEY:
        MOV     AH, 1
        JZ      WAITKEY
        MOV     KBDBUF, AL
        MOV     BL, KEYCOUNT
        CMP     KEYCOUNT, 0
        JE      @@done
        MOV     AH, 0
        CMP     AL, ESCKEY
        CMP     BL, MAXKEYS
        JB      @@done
        MOV     EXITCODE, 1
@@done: RET
GETKEY  ENDP
CODE    ENDS









DATA    SEGMENT PUBLIC 'DATA'
        INCLUDE DEFS.INC
KBDBUF  DB      0
        EVEN
OLDVEC  DD      0
DATA    ENDS
        END
