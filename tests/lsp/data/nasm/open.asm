; open.asm - an %if left open
%if 1
open_label:
        ret
