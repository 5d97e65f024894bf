telvo_found(2, [
"START","g",0,"sym-S.html#g-START",
0]);
