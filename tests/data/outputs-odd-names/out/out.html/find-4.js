telvo_found(3, [
"DEL\u2421","s",0,"sym-D.html#s-DEL-7f",
0]);
