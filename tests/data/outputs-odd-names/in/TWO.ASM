; TWO.ASM
CODE SEGMENT

        PUBLIC FWD
FWD     DW 0
        CALL LONG_NAME_OF_MORE_THAN_TWENTY_CHARS
        MOV AX, FWD
        JMP HOT 	; tab & <angle> °±²
