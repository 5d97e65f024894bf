telvo_found(5, [
"KBDBUF","l",2,"mod-3.html#l-KBDBUF",
"KBDINIT","g",2,"sym-K.html#g-KBDINIT",
"KEYCOUNT","s",0,"sym-K.html#s-KEYCOUNT",
0]);
