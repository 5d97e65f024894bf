telvo_found(12, [
"WAITKEY","l",2,"mod-3.html#l-WAITKEY",
0]);
