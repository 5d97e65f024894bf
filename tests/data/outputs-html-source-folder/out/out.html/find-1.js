telvo_found(0, [
"CODE","S",0,"seg.html#seg-CODE",
0]);
