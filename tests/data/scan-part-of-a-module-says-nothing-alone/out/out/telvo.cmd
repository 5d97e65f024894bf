out\telvo = -NS
out\MAIN
;
