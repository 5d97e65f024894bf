telvo_found(0, [
"CODE","S",1,"seg.html#seg-CODE",
"COUNT","s",0,"sym-C.html#s-COUNT",
0]);
