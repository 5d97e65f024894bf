telvo_found(1, [
"LOOP","l",0,"mod-1.html#l-LOOP",
0]);
