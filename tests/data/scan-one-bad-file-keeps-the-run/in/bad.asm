first:  nop
%include "missing.inc"
%if 1
second: jmp first
