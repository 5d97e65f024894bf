out\telvo =
out\PROG
out\LIST
;
