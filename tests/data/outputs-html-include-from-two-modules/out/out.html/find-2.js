telvo_found(1, [
"STARTA","l",0,"mod-1.html#l-STARTA",
"STARTB","l",1,"mod-2.html#l-STARTB",
0]);
