; boot.asm - the NASM side: an include, a global and a local label
%include "lib.inc"
section .text
global start
start:
        call helper
        mov ecx, LIMIT
.again:
        dec ecx
        jnz .again
        ret
