telvo_found(0, [
"CODE","S",-1,"segments.html#seg-CODE",
0]);
