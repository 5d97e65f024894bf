telvo_found(9, [
"QUIT","l",0,"mod-1.html#l-QUIT",
0]);
