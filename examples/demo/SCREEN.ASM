; SCREEN.ASM - text output straight to video memory
CODE    SEGMENT PUBLIC 'CODE'
        ASSUME  CS:CODE, DS:DATA
        PUBLIC  CLRSCR, PUTS, PUTCH

CLRSCR  PROC    NEAR
        MOV     AX, VIDSEG
        MOV     ES, AX
        XOR     DI, DI
        MOV     CX, 2000
        REP     STOSW
        MOV     CURSOR, 0
        RET
CLRSCR  ENDP

; DS:SI points at a string ended by 0

PUTS    PROC    NEAR
        LODSB
        OR      AL, AL
        CALL    PUTCH
PUTS_NEXT:
        JZ      PUTS_DONE
        LODSB
        OR      AL, AL
        JMP     PUTS_NEXT


PUTS_DONE:
        RET
PUTS    ENDP

; AL: the character
PUTCH   PROC    NEAR
        MOV     DI, CURSOR
        CMP     DI, MAXCOL
        JB      @@1
        CALL    SCROLL
@@1:    INC     CURSOR
        RET
PUTCH   ENDP

; one line up
SCROLL  PROC    NEAR
        PUSH    DS
        MOV     AX, VIDSEG
        MOV     DS, AX
        REP     MOVSW
        POP     DS
        MOV     CURSOR, 0
        RET
SCROLL  ENDP
CODE    ENDS






DATA    SEGMENT PUBLIC 'DATA'
        PUBLIC  CURSOR
CURSOR  DW      0
DATA    ENDS
VIDSEG  EQU     0B800H
MAXCOL  EQU     80
        END
