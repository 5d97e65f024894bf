        INCLUDE inc\dosdefs.inc
        .MODEL  SMALL
        PUBLIC  PUTS, NEWLINE
        .DATA
CRLF    DB      CR, LF, '$'
        .CODE
PUTS    PROC    NEAR
        DOSCALL PRINT_FN
        ret
PUTS    ENDP
NEWLINE PROC    NEAR
        mov     dx, OFFSET CRLF
        call    PUTS
        ret
NEWLINE ENDP
        END
