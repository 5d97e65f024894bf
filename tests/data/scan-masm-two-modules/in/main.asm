; A small DOS program in two modules: the main one and its helpers.
        INCLUDE INC\DOSDEFS.INC
        .MODEL  SMALL
        .STACK  200h

        PUBLIC  MAIN, COUNT
        EXTRN   PUTS:NEAR, NEWLINE:NEAR

        .DATA
COUNT   DW      0
GREET   DB      'Hello', CR, LF, '$'
TABLE   DW      3 DUP (0)
TABLEN  EQU     ($ - TABLE) / 2

        .CODE
MAIN    PROC    FAR
        mov     ax, @data
        mov     ds, ax
        mov     cx, TABLEN
@@next: mov     dx, OFFSET GREET
        call    PUTS
        inc     [COUNT]
        loop    @@next
        call    NEWLINE
        DOSCALL EXIT_FN
MAIN    ENDP
        END     MAIN
