out\telvo = -NS
out\A_MAIN
out\B_MAIN
out\UTIL
out\X
;
