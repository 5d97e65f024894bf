out\telvo = -NS
out\MAIN
out\UTIL
;
