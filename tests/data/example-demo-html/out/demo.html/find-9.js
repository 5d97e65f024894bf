telvo_found(8, [
"PUTCH","g",1,"sym-P.html#g-PUTCH",
"PUTS","g",1,"sym-P.html#g-PUTS",
"PUTS_DONE","l",1,"mod-2.html#l-PUTS_DONE",
"PUTS_NEXT","l",1,"mod-2.html#l-PUTS_NEXT",
0]);
