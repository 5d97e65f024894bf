telvo_found(3, [
"DEL\u2421","s",-1,"sym-D.html#s-DEL-7f",
0]);
