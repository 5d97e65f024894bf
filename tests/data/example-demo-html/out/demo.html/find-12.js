telvo_found(11, [
"VIDSEG","l",1,"mod-2.html#l-VIDSEG",
0]);
