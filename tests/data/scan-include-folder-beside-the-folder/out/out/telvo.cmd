out\telvo = -NS
out\ABORT
;
