demo = demo main screen kbd
     -pagewidth(79) -addrformat(w);
