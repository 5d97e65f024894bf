telvo_found(0, [
"A\u003cB\u0026C","g",0,"sym-A.html#g-A-3cB-26C",
0]);
