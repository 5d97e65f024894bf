; Sums the values of a linked list.
%include "include/list.inc"

        bits 32
        global list_sum, list_len
        extern panic
        common scratch 16

section .text
list_sum:
        SAVE ebx, esi
        mov esi, [esp + 12]
        xor eax, eax
.next:
        cmp esi, NIL
        je .done
        add eax, [esi + node.value]
        mov esi, [esi + node.next]
        jmp .next
.done:
        pop esi
        pop ebx
        ret

list_len:
        mov ecx, [esp + 4]
        xor eax, eax
.loop:  test ecx, ecx
        jz .out
        inc eax
        mov ecx, [ecx + node.next]
        jmp .loop
.out:   call check
        ret

check:
        cmp eax, MAX_LEN
        jbe .ok
        call panic
.ok:    ret

section .rodata
MAX_LEN equ 1000
limits: dd MAX_LEN, limits_end - limits
limits_end:

section .bss
counter: resd 1
