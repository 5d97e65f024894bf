telvo_found(2, [
"CODE","S",1,"seg.html#seg-CODE",
0]);
