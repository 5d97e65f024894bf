telvo_found(3, [
"GETKEY","g",2,"sym-G.html#g-GETKEY",
0]);
