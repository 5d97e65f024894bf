; MAIN.ASM - the demo's main module: greets, echoes keys until <Esc>
        INCLUDE DEFS.INC
CODE    SEGMENT PUBLIC 'CODE'
        ASSUME  CS:CODE, DS:DATA, SS:STACK
        EXTRN   CLRSCR:NEAR, PUTS:NEAR, PUTCH:NEAR
        EXTRN   KBDINIT:NEAR, GETKEY:NEAR
        PUBLIC  START
START   PROC    NEAR
        MOV     AX, DATA
        CALL    INIT
        CALL    CLRSCR
        MOV     SI, OFFSET MSG_HELLO
        CALL    PUTS

; read keys until the count runs out or Esc is pressed
MAINLOOP:
        CALL    GETKEY
        INC     KEYCOUNT
        CMP     KEYCOUNT, MAXKEYS
        JAE     QUIT

DISPATCH:
        CMP     AL, ESCKEY
        JE      QUIT
        CALL    PUTCH
        JMP     MAINLOOP

; say goodbye and leave with the exit code
; (INIT has set it; GETKEY may change it)

QUIT:
        MOV     SI, OFFSET MSG_BYE
        CALL    PUTS
        MOV     AL, EXITCODE
START   ENDP
INIT    PROC    NEAR
        PUSH    DS
        MOV     AX, STACK
        MOV     SS, AX
        CALL    KBDINIT
        MOV     KEYCOUNT, 0
        MOV     EXITCODE, 0
        MOV     CURSOR, 0
        POP     DS
        RET
INIT    ENDP
CODE    ENDS




DATA    SEGMENT PUBLIC 'DATA'
        EXTRN   CURSOR:WORD
MSG_HELLO DB   'Hello <world> & "friends"', 13, 10, 0
MSG_BYE DB     'Bye', 13, 10, 0
        PUBLIC  EXITCODE, KEYCOUNT
EXITCODE DB    0
KEYCOUNT DB    0
DATA    ENDS










STACK   SEGMENT STACK 'STACK'
        DW      128 DUP (?)
STACK   ENDS
        END     START
