; util.asm - helper, called from boot.asm
section .text
global helper
helper:
        mov eax, LIMIT2
        ret
LIMIT2 equ 7
        db 'é€😀', LIMIT2
