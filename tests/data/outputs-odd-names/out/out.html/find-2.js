telvo_found(1, [
"BACK\\SLASH","l",0,"mod-1.html#l-BACK-5cSLASH",
0]);
