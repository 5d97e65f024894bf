out\telvo =
out\PROG
out\BOOT
;
