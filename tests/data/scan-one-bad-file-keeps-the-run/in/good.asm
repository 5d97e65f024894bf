section .text
global start
start:  call work
        ret
work:   ret
