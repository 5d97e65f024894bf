telvo_found(10, [
"SCROLL","p",1,"mod-2.html#p-SCROLL",
"STACK","S",0,"seg.html#seg-STACK",
"START","g",0,"sym-S.html#g-START",
0]);
