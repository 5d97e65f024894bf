telvo_found(9, [
"_ENTRY","g",1,"sym-other.html#g-_ENTRY",
0]);
