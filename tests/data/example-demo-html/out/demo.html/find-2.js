telvo_found(1, [
"DATA","S",2,"seg.html#seg-DATA",
"DISPATCH","l",0,"mod-1.html#l-DISPATCH",
0]);
