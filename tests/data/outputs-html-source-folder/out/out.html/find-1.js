telvo_found(0, [
"CODE","S",-1,"seg.html#seg-CODE",
0]);
