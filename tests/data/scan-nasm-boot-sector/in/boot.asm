; A boot sector: prints a message, then loads the next stage.
        bits 16
        org 0x7c00
%include "bios.inc"

%macro BIOS_PRINT 1
        mov si, %1
        call print
%endmacro

section .text
global start
start:
        xor ax, ax
        mov ds, ax
        BIOS_PRINT banner
        mov cx, RETRIES
.retry:
        call read_sector
        jnc .loaded
        loop .retry
        jmp halt
.loaded:
        jmp STAGE2_SEG:0

print:
        lodsb
        test al, al
        jz .done
        mov ah, TTY_OUT
        int VIDEO_INT
        jmp print
.done:  ret

read_sector:
        mov bx, [dap + dap_t.count]
        mov ah, 0x42
        int DISK_INT
        ret

halt:   hlt
        jmp halt

section .data
banner  db "Booting", 13, 10, 0
struc dap_t
.size:  resb 1
.zero:  resb 1
.count: resw 1
endstruc
dap:    istruc dap_t
          at dap_t.size, db dap_t_size
          at dap_t.count, dw 1
        iend
