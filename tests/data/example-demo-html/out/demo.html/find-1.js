telvo_found(0, [
"CLRSCR","g",1,"sym-C.html#g-CLRSCR",
"CODE","S",2,"seg.html#seg-CODE",
"CURSOR","s",1,"sym-C.html#s-CURSOR",
0]);
