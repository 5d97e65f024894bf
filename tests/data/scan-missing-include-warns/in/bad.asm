X DB 1
  INCLUDE missing.inc
