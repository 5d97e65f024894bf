telvo_found(0, [
"A\u003cB\u0026C","g",-1,"sym-A.html#g-A-3cB-26C",
0]);
