	entry	START
	nop
STRAY ENDP
