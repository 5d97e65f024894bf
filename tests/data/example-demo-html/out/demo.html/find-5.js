telvo_found(4, [
"INIT","p",0,"mod-1.html#p-INIT",
0]);
