telvo_found(2, [
"START","g",-1,"sym-S.html#g-START",
0]);
