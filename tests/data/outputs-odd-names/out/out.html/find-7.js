telvo_found(6, [
"HOT","u",-1,"unresolved.html#u-HOT",
0]);
