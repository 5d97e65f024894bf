telvo_found(8, [
"Q\"UOTE'S","s",0,"sym-Q.html#s-Q-22UOTE-27S",
0]);
