telvo_found(5, [
"FWD","s",1,"sym-F.html#s-FWD",
0]);
