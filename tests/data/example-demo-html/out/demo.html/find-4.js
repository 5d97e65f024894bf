telvo_found(3, [
"GETKEY","g",-1,"sym-G.html#g-GETKEY",
0]);
