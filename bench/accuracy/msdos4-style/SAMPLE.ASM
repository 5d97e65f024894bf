TITLE SAMPLE - a module in the style of the DOS 4 kernel
NAME SAMPLE
.xlist
INCLUDE DOSMAC.INC
.list
DOSGROUP GROUP CODE,DATA
DATA SEGMENT WORD PUBLIC 'DATA'
        I_AM    CurFlag,BYTE
        I_AM    Buffer,16
        I_AM    Table2,WORD,<1,2>
DATA ENDS
CODE SEGMENT BYTE PUBLIC 'CODE'
        ASSUME CS:DOSGROUP,SS:DOSGROUP
BREAK <GetFlag - return the flag>
Procedure GetFlag,NEAR
        localvar Count,WORD
        localvar Mode,BYTE
        enter
        DOSAssume CS,<DS>,"GetFlag"
        SaveReg <BX,CX>
        MOV     AL,CurFlag
        MOV     Count,AX
        errnz   <OFFSET Table2 - OFFSET Buffer - 16>
        RestoreReg <CX,BX>
        leave
        Entry   GetFlag2
        return
EndProc GetFlag
Procedure PutFlag,NEAR
        EnterCrit critDisk
        context DS
        MOV     CurFlag,AL
Done:   return
EndProc PutFlag
CODE ENDS
END
