telvo_found(7, [
"OLDVEC","l",2,"mod-3.html#l-OLDVEC",
0]);
