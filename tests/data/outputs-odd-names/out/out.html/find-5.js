telvo_found(4, [
"EXTERN_1","u",-1,"unresolved.html#u-EXTERN_1",
0]);
