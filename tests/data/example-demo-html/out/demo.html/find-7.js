telvo_found(6, [
"MAINLOOP","l",0,"mod-1.html#l-MAINLOOP",
"MAXCOL","s",1,"sym-M.html#s-MAXCOL",
"MAXKEYS","s",0,"sym-M.html#s-MAXKEYS",
"MSG_BYE","l",0,"mod-1.html#l-MSG_BYE",
"MSG_HELLO","l",0,"mod-1.html#l-MSG_HELLO",
0]);
