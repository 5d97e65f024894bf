out\telvo = -NS
out\GOOD
out\BAD
;
