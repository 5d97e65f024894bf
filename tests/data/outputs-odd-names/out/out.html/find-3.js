telvo_found(2, [
"CODE","S",-1,"segments.html#seg-CODE",
0]);
