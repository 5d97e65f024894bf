telvo_found(2, [
"ESCKEY","s",0,"sym-E.html#s-ESCKEY",
"EXITCODE","s",0,"sym-E.html#s-EXITCODE",
0]);
