telvo_found(2, [
"ESCKEY","s",-1,"sym-E.html#s-ESCKEY",
"EXITCODE","s",-1,"sym-E.html#s-EXITCODE",
0]);
