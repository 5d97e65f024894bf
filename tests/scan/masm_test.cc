// The MASM scanner: each construct as a small source and the cross-reference text that it
// must give, line for line; then includes, options, errors and warnings.

#include <gtest/gtest.h>

#include "tests/scan/scan_support.h"

namespace {

using telvo::test::scan_files;

TEST(scan_masm, constructs) {
  struct {
    const char *name, *source, *want;
  } rows[] = {
      {"data_and_offsets",
         "DATA SEGMENT\n"
         "X DB 1\n"
         "Y DW X, OFFSET Z, SEG X\n"
         "W LABEL WORD\n"
         "T DB 'A;B', 3 DUP (?) ; X here is a comment\n"
         "DATA ENDS\n"
         "",
         "DATA S S m.asm % % 1\n"
         "X V M m.asm DATA % 2\n"
         "Y V M m.asm DATA % 3\n"
         "W V M m.asm DATA % 4\n"
         "T V M m.asm DATA % 5\n"
         "%\n"
         "X 3 DATA % m.asm\n"
         "Z 3 DATA % m.asm\n"
         ""},
      {"equates",
         "CODE SEGMENT\n"
         "A EQU 5\n"
         "B = A+1\n"
         "B = B+1\n"
         "C EQU $\n"
         "D EQU C-2\n"
         "E EQU <BX+2>\n"
         "PUBLIC A, C\n"
         "CODE ENDS\n"
         "",
         "CODE S S m.asm % % 1\n"
         "A E S m.asm % % 2\n"
         "B E M m.asm % % 3\n"
         "C E G m.asm CODE % 5\n"
         "D E M m.asm CODE % 6\n"
         "E E M m.asm % % 7\n"
         "%\n"
         "A 3 CODE % m.asm\n"
         "B 4 CODE % m.asm\n"
         "C 6 CODE % m.asm\n"
         "A 8 CODE % m.asm\n"
         "C 8 CODE % m.asm\n"
         ""},
      {"proc_labels",
         "CODE SEGMENT\n"
         "ASSUME CS:CODE\n"
         "MAIN PROC FAR\n"
         "START: call SUB1\n"
         "@@L: loop @@L\n"
         "GO:: jmp short START\n"
         "MAIN ENDP\n"
         "SUB1 PROC NEAR\n"
         "@@L: ret\n"
         "SUB1 ENDP\n"
         "CODE ENDS\n"
         "",
         "CODE S S m.asm % % 1\n"
         "MAIN P M m.asm CODE % 3\n"
         "START L M m.asm CODE MAIN 4\n"
         "START@@L L M m.asm CODE MAIN 5\n"
         "GO L G m.asm CODE MAIN 6\n"
         "SUB1 P M m.asm CODE % 8\n"
         "SUB1@@L L M m.asm CODE SUB1 9\n"
         "%\n"
         "CODE 2 CODE % m.asm\n"
         "SUB1 4 CODE MAIN m.asm\n"
         "START@@L 5 CODE MAIN m.asm\n"
         "START 6 CODE MAIN m.asm\n"
         ""},
      {"struc_record",
         "S STRUC\n"
         "F1 DW ?\n"
         "F2 DB 4 DUP (?)\n"
         "S ENDS\n"
         "R RECORD HI:4, LO:4=0\n"
         "D SEGMENT\n"
         "V S <>\n"
         "Q R <1,2>\n"
         "D ENDS\n"
         "C SEGMENT\n"
         "mov ax, V.F1\n"
         "mov bx, [si].F2\n"
         "mov al, MASK HI\n"
         "C ENDS\n"
         "",
         "S T M m.asm % % 1\n"
         "F1 F M m.asm % % 2\n"
         "F2 F M m.asm % % 3\n"
         "R R M m.asm % % 5\n"
         "HI F M m.asm % % 5\n"
         "LO F M m.asm % % 5\n"
         "D S S m.asm % % 6\n"
         "V V M m.asm D % 7\n"
         "Q V M m.asm D % 8\n"
         "C S S m.asm % % 10\n"
         "%\n"
         "S 7 D % m.asm\n"
         "R 8 D % m.asm\n"
         "V 11 C % m.asm\n"
         "F1 11 C % m.asm\n"
         "F2 12 C % m.asm\n"
         "HI 13 C % m.asm\n"
         ""},
      {"conditionals",
         "IFDEF BIG\n"
         "N EQU 100\n"
         "ELSE\n"
         "N EQU 10\n"
         "ENDIF\n"
         "IF N GT 50\n"
         "LARGE DB 1\n"
         "ELSEIF N EQ 10\n"
         "TEN DB 1\n"
         "ELSE\n"
         "SMALL DB 1\n"
         "ENDIF\n"
         "IFNDEF NOPE\n"
         "YES DB 1\n"
         "ENDIF\n"
         "IF 0\n"
         " IF 1\n"
         "NO1 DB 1\n"
         " ENDIF\n"
         "NO2 DB 1\n"
         "ENDIF\n"
         "",
         "N E M m.asm % % 4\n"
         "TEN V M m.asm % % 9\n"
         "YES V M m.asm % % 14\n"
         "%\n"
         "BIG 1 % % m.asm\n"
         "N 6 % % m.asm\n"
         "N 8 % % m.asm\n"
         "NOPE 13 % % m.asm\n"
         ""},
      {"macros",
         "PUSHR MACRO R1, R2\n"
         " push R1\n"
         " LOCAL L1\n"
         "L1: push R2\n"
         " ENDM\n"
         "C SEGMENT\n"
         "P1 PROC\n"
         " PUSHR AX, COUNT\n"
         " IRP REG, <AX, BX>\n"
         " push REG\n"
         " ENDM\n"
         " REPT 2\n"
         " inc COUNT\n"
         " ENDM\n"
         "P1 ENDP\n"
         "COUNT DW 0\n"
         "C ENDS\n"
         "",
         "C S S m.asm % % 6\n"
         "P1 P M m.asm C % 7\n"
         "??0000 L M m.asm C P1 8\n"
         "COUNT V M m.asm C % 16\n"
         "%\n"
         "COUNT 8 C P1 m.asm\n"
         "COUNT 13 C P1 m.asm\n"
         ""},
      {"comment_block",
         "COMMENT ~ starts here\n"
         "FOO DB 1\n"
         "~ BAR DB 2\n"
         "BAZ DB 3\n"
         "COMMENT * one line * \n"
         "QUX DB 4\n"
         "",
         "BAZ V M m.asm % % 4\n"
         "QUX V M m.asm % % 6\n"
         "%\n"
         ""},
      {"simplified",
         ".MODEL SMALL\n"
         ".STACK 100h\n"
         ".DATA\n"
         "MSG DB 'hi$'\n"
         ".CODE\n"
         "START PROC\n"
         " mov ax, @data\n"
         " mov dx, OFFSET MSG\n"
         " ret\n"
         "START ENDP\n"
         "END START\n"
         "AFTER DB 1\n"
         "",
         "STACK S S m.asm % % 2\n"
         "_DATA S S m.asm % % 3\n"
         "MSG V M m.asm _DATA % 4\n"
         "_TEXT S S m.asm % % 5\n"
         "START P M m.asm _TEXT % 6\n"
         "%\n"
         "MSG 8 _TEXT START m.asm\n"
         "START 11 _TEXT % m.asm\n"
         ""},
      {"extrn_public",
         "EXTRN FAR1:FAR, NEAR1:NEAR, VAR1:WORD\n"
         "PUBLIC P1, V1, K1\n"
         "K1 EQU 7\n"
         "C SEGMENT\n"
         "P1 PROC\n"
         " call FAR1\n"
         " mov ax, VAR1\n"
         "P1 ENDP\n"
         "V1 DW K1\n"
         "C ENDS\n"
         "",
         "K1 E S m.asm % % 3\n"
         "C S S m.asm % % 4\n"
         "P1 P G m.asm C % 5\n"
         "V1 V G m.asm C % 9\n"
         "%\n"
         "FAR1 1 % % m.asm\n"
         "NEAR1 1 % % m.asm\n"
         "VAR1 1 % % m.asm\n"
         "P1 2 % % m.asm\n"
         "V1 2 % % m.asm\n"
         "K1 2 % % m.asm\n"
         "FAR1 6 C P1 m.asm\n"
         "VAR1 7 C P1 m.asm\n"
         "K1 9 C % m.asm\n"
         ""},
      {"ideal_mode",
         "IDEAL\n"
         "SEGMENT CODE\n"
         "PROC Foo\n"
         " ret\n"
         "ENDP Foo\n"
         "ENDS CODE\n"
         "",
         "CODE S S m.asm % % 2\n"
         "FOO P M m.asm CODE % 3\n"
         "%\n"
         ""},
      // TASM's ideal mode: a PROC's USES line names registers only.
      {"ideal_proc_uses", "IDEAL\nCODESEG\nPROC Rnd\n\tuses\tsi,di\n\tret\nENDP\n",
       "_TEXT S S m.asm % % 2\nRND P M m.asm _TEXT % 3\n%\n"},
      // Words that later assemblers reserve name data in older code.
      {"later_reserved_words_as_names", "REPEAT DB 0\nWHILE DW REPEAT\nFOR EQU 3\n",
       "REPEAT V M m.asm % % 1\nWHILE V M m.asm % % 2\nFOR E M m.asm % % 3\n%\n"
       "REPEAT 2 % % m.asm\n"},
      // A label that an earlier PROC holds too is this PROC's own, as newer assemblers
      // scope labels; the PROC's references to the name go to it, before it and after.
      {"proc_scoped_labels",
       "C SEGMENT\nP1 PROC\n jmp done\ndone: ret\nP1 ENDP\nP2 PROC\n jmp done\n"
       "done: ret\n jmp done\nP2 ENDP\n jmp done\nC ENDS\n",
       "C S S m.asm % % 1\nP1 P M m.asm C % 2\nDONE L M m.asm C P1 4\n"
       "P2 P M m.asm C % 6\nP2@DONE L M m.asm C P2 8\n%\n"
       "DONE 3 C P1 m.asm\nP2@DONE 7 C P2 m.asm\nP2@DONE 9 C P2 m.asm\n"
       "DONE 11 C % m.asm\n"},
      // Old sources write equates with a colon after the name.
      {"colon_equates", "FCB:\tEQU\t5CH\nBUF: EQU FCB+2\n",
       "FCB E M m.asm % % 1\nBUF E M m.asm % % 2\n%\nFCB 2 % % m.asm\n"},
      // OPTION CASEMAP:NONE keeps the case of the names after it; CASEMAP:ALL folds again.
      {"option_casemap", "Up1 EQU 1\nOPTION CASEMAP:NONE\nAlpha EQU 2\nalpha EQU Alpha\n"
                         "option casemap:all\nbeta EQU 3\n",
       "UP1 E M m.asm % % 1\nAlpha E M m.asm % % 3\nalpha E M m.asm % % 4\n"
       "BETA E M m.asm % % 6\n%\nAlpha 4 % % m.asm\n"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    testing::internal::CaptureStderr();
    auto got = scan_files({{"m.asm", r.source}}, "m.asm", telvo::scan::scan_masm);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ("", got.error);
    EXPECT_EQ(r.want, got.xref);
    EXPECT_EQ(0u, got.skipped);
  }
}

// Includes are found in the includer's folder, through '\' and blind to case, and their
// lines carry their own file name; -I folders come after.
TEST(scan_masm, includes_carry_their_own_file) {
  auto got = scan_files({{"src/main.asm", "INCLUDE INC\\DEFS.INC\nINCLUDE more.inc\nX DW K1+K2\n"},
                         {"src/inc/defs.inc", "K1 EQU 1\n"},
                         {"lib/more.inc", "\nK2 EQU 2\n"}},
                        "src/main.asm", telvo::scan::scan_masm, {{"lib"}, {}, false, true, {}});
  EXPECT_EQ("", got.error);
  EXPECT_EQ("K1 E M src/inc/defs.inc % % 1\n"
            "K2 E M lib/more.inc % % 2\n"
            "X V M src/main.asm % % 3\n"
            "%\n"
            "K1 3 % % src/main.asm\n"
            "K2 3 % % src/main.asm\n",
            got.xref);
}

TEST(scan_masm, defines_and_case) {
  telvo::scan::scan_options opt;
  opt.defines = {{"BIG", ""}, {"LEVEL", "3"}};
  opt.keep_case = true;
  auto got = scan_files({{"m.asm", "IFDEF BIG\nbig DB 1\nENDIF\nIF LEVEL GT 2\nVal dw big\n"
                                   "ENDIF\nmov ax, Val\nMOV AX, HIGH VAL\n"}},
                        "m.asm", telvo::scan::scan_masm, opt);
  EXPECT_EQ("big V M m.asm % % 2\n"
            "Val V M m.asm % % 5\n"
            "%\n"
            "BIG 1 % % m.asm\n"
            "LEVEL 4 % % m.asm\n"
            "big 5 % % m.asm\n"
            "Val 7 % % m.asm\n"
            "VAL 8 % % m.asm\n",
            got.xref);
}

// A block left open or an include that is not there is a warning at its line; the module
// keeps everything read, and only a source that cannot be read at all fails.
TEST(scan_masm, unterminated_blocks_and_missing_files_warn) {
  struct {
    const char *source, *warning, *kept;
  } rows[] = {
      {"C SEGMENT\nP PROC\n ret\nC ENDS\nQ DB 1\n",
       "m.asm:2: PROC P without ENDP; closed at the end of the module\n", "Q V M m.asm % P 5\n"},
      {"\nIF 1\nX DB 1\n", "m.asm:2: IF without ENDIF; closed at the end of the module\n",
       "X V M m.asm % % 3\n"},
      {"Y DB 1\nM MACRO\n nop\n",
       "m.asm:2: MACRO without ENDM; closed at the end of the module\n", "Y V M m.asm % % 1\n"},
      {"Y DB 1\nCOMMENT /\nnever closed\n",
       "m.asm:2: COMMENT block has no end; closed at the end of the module\n",
       "Y V M m.asm % % 1\n"},
      {"S STRUC\nF DW ?\n",
       "m.asm:1: structure S without ENDS; closed at the end of the module\n",
       "F F M m.asm % % 2\n"},
      {"\n\nINCLUDE nothere.inc\nZ DB 1\n",
       "m.asm:3: cannot open include file nothere.inc\n",
       "Z V M m.asm % % 4\n"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.source);
    testing::internal::CaptureStderr();
    auto got = scan_files({{"m.asm", r.source}}, "m.asm", telvo::scan::scan_masm);
    EXPECT_EQ(r.warning, testing::internal::GetCapturedStderr());
    EXPECT_EQ("", got.error);
    EXPECT_NE(std::string::npos, got.xref.find(r.kept)) << got.xref;
  }
  auto got = scan_files({}, "gone.asm", telvo::scan::scan_masm);
  EXPECT_EQ("gone.asm: cannot open", got.error);
}

// An odd line is skipped, counted and named every time.
TEST(scan_masm, odd_lines_are_skipped_and_counted) {
  testing::internal::CaptureStderr();
  auto got = scan_files({{"m.asm", "C SEGMENT\n1234\nX DB 1\n5678\nENDP\nENDP\nC ENDS\n"}},
                        "m.asm", telvo::scan::scan_masm);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ("", got.error);
  EXPECT_EQ(4u, got.skipped);
  EXPECT_EQ("m.asm:2: cannot read this line; skipped\n"
            "m.asm:4: cannot read this line; skipped\n"
            "m.asm:5: ENDP of a PROC that is not open; skipped\n"
            "m.asm:6: ENDP of a PROC that is not open; skipped\n",
            err);
  EXPECT_NE(std::string::npos, got.xref.find("X V M m.asm C % 3\n"));
}

} // namespace

namespace {

// Macros as the assembler expands them, conditions as it assembles them, and names whatever
// they spell: one row per construct, the module's whole cross-reference text.
TEST(scan_masm, expansion_conditions_and_names) {
  struct {
    const char *name;
    std::map<std::string, std::string> files;
    const char *want;
  } rows[] = {
      {"definitions_made_by_macros_are_at_the_call",
       {{"m.asm", "BREAK MACRO subtitle\n"
                  " SUBTTL subtitle\n"
                  "ENDM\n"
                  "procedure MACRO name,distance\n"
                  " PUBLIC name\n"
                  "name PROC distance\n"
                  "ENDM\n"
                  "entry macro name\n"
                  " PUBLIC name\n"
                  "name:\n"
                  "endm\n"
                  "I_AM MACRO name,size\n"
                  " PUBLIC name\n"
                  " IFIDN <size>,<WORD>\n"
                  "name DW ?\n"
                  " ELSE\n"
                  "name DB size DUP (?)\n"
                  " ENDIF\n"
                  "ENDM\n"
                  "jump macro lbl\n"
                  " local a\n"
                  "a:\n"
                  " ifndef lbl&_J\n"
                  " JMP lbl\n"
                  " endif\n"
                  " lbl&_j = a\n"
                  "endm\n"
                  "BREAK <Main code SEGMENT here>\n"
                  "CODE SEGMENT\n"
                  " I_AM COUNT,WORD\n"
                  " I_AM BUF,%(2*8)\n"
                  "procedure MAIN,NEAR\n"
                  " jump DONE\n"
                  " entry DONE\n"
                  " ret\n"
                  "MAIN ENDP\n"
                  "CODE ENDS\n"}},
       "CODE S S m.asm % % 29\n"
       "COUNT V G m.asm CODE % 30\n"
       "BUF V G m.asm CODE % 31\n"
       "MAIN P G m.asm CODE % 32\n"
       "??0000 L M m.asm CODE MAIN 33\n"
       "DONE_J E M m.asm CODE MAIN 33\n"
       "DONE L G m.asm CODE MAIN 34\n"
       "%\n"
       "COUNT 30 CODE % m.asm\n"
       "BUF 31 CODE % m.asm\n"
       "MAIN 32 CODE % m.asm\n"
       "DONE_J 33 CODE MAIN m.asm\n"
       "DONE 33 CODE MAIN m.asm\n"
       "??0000 33 CODE MAIN m.asm\n"
       "DONE 34 CODE MAIN m.asm\n"},
      {"macros_from_includes_exitm_purge_irpc_nesting_and_limits",
       {{"m.asm", "INCLUDE mac.inc\n"
                  "CODE SEGMENT\n"
                  " DEFV ONE\n"
                  " ONE_V2 DW 0\n"
                  " MKMAC GEN\n"
                  " GEN G1\n"
                  " TWO <X1,X2>\n"
                  " IRPC c,AB\n"
                  "L&c: nop\n"
                  " ENDM\n"
                  " STOP Q1\n"
                  " PURGE DEFV\n"
                  " DEFV ZZ\n"
                  " LOOPY\n"
                  " TEXT <a!>b>\n"
                  "CODE ENDS\n"},
        {"mac.inc", "DEFV MACRO n\n"
                    "n&_V DW 0\n"
                    "ENDM\n"
                    "MKMAC MACRO name\n"
                    "name MACRO arg\n"
                    "arg DB 0\n"
                    "ENDM\n"
                    "ENDM\n"
                    "TWO MACRO list\n"
                    " IRP x,<list>\n"
                    "x DW 0\n"
                    " ENDM\n"
                    "ENDM\n"
                    "STOP MACRO v\n"
                    "v DB 1\n"
                    "EXITM\n"
                    "NEVER DB 1\n"
                    "ENDM\n"
                    "LOOPY MACRO\n"
                    " LOOPY\n"
                    "ENDM\n"
                    "TEXT MACRO t\n"
                    "%OUT t\n"
                    "ENDM\n"}},
       "CODE S S m.asm % % 2\n"
       "ONE_V V M m.asm CODE % 3\n"
       "ONE_V2 V M m.asm CODE % 4\n"
       "G1 V M m.asm CODE % 6\n"
       "X1 V M m.asm CODE % 7\n"
       "X2 V M m.asm CODE % 7\n"
       "LA L M m.asm CODE % 9\n"
       "LB L M m.asm CODE % 9\n"
       "Q1 V M m.asm CODE % 11\n"
       "%\n"
       "ZZ 13 CODE % m.asm\n"},
      {"conditions_in_16_then_32_bits",
       {{"m.asm", "TRUE EQU 0FFFFH\n"
                  "FALSE EQU NOT TRUE\n"
                  "IF FALSE\n"
                  "A1 DB 1\n"
                  "ELSE\n"
                  "A2 DB 1\n"
                  "ENDIF\n"
                  "IF1\n"
                  "B1 DB 1\n"
                  "ENDIF\n"
                  "IF2\n"
                  "B2 DB 1\n"
                  "ENDIF\n"
                  "IFE (1 SHL 16)\n"
                  "C1 DB 1\n"
                  "ENDIF\n"
                  ".386\n"
                  "IFE (1 SHL 16)\n"
                  "C2 DB 1\n"
                  "ENDIF\n"
                  "IF UNKNOWN GT 3\n"
                  "D1 DB 1\n"
                  "ELSE\n"
                  "D2 DB 1\n"
                  "ENDIF\n"
                  "IF OPT EQ 2\n"
                  "E1 DB 1\n"
                  "ELSEIF OPT EQ 3\n"
                  "E2 DB 1\n"
                  "ELSE\n"
                  "E3 DB 1\n"
                  "ENDIF\n"
                  "IFIDN <abc>,<ABC>\n"
                  "F1 DB 1\n"
                  "ENDIF\n"
                  "IFIDNI <abc>,<ABC>\n"
                  "F2 DB 1\n"
                  "ENDIF\n"
                  "IFDIF <a>,<b>\n"
                  "F3 DB 1\n"
                  "ENDIF\n"
                  "IFB <>\n"
                  "G1 DB 1\n"
                  "ENDIF\n"
                  "IFNB <x>\n"
                  "G2 DB 1\n"
                  "ENDIF\n"
                  "IFDEF TRUE\n"
                  "H1 DB 1\n"
                  "ENDIF\n"
                  "IFNDEF NOPE\n"
                  "H2 DB 1\n"
                  "ENDIF\n"
                  "IF (HIGH 1234H EQ 12H) AND (LOW 1234H EQ 34H) AND (7 MOD 4 EQ 3) AND "
                  "(-1 EQ 0FFFFFFFFH)\n"
                  "I1 DB 1\n"
                  "ENDIF\n"}},
       "TRUE E M m.asm % % 1\n"
       "FALSE E M m.asm % % 2\n"
       "A2 V M m.asm % % 6\n"
       "B2 V M m.asm % % 12\n"
       "C1 V M m.asm % % 15\n"
       "D2 V M m.asm % % 24\n"
       "E2 V M m.asm % % 29\n"
       "F2 V M m.asm % % 37\n"
       "F3 V M m.asm % % 40\n"
       "G1 V M m.asm % % 43\n"
       "G2 V M m.asm % % 46\n"
       "H1 V M m.asm % % 49\n"
       "H2 V M m.asm % % 52\n"
       "I1 V M m.asm % % 55\n"
       "%\n"
       "TRUE 2 % % m.asm\n"
       "FALSE 3 % % m.asm\n"
       "UNKNOWN 21 % % m.asm\n"
       "OPT 26 % % m.asm\n"
       "OPT 28 % % m.asm\n"
       "TRUE 48 % % m.asm\n"
       "NOPE 51 % % m.asm\n"},
      {"a_name_is_a_name_whatever_it_spells",
       {{"m.asm", "SUBTTL SEGMENT DECLARATIONS\n"
                  "PUBLIC INSTR\n"
                  "EXTRN ECHO:NEAR\n"
                  "CODE SEGMENT\n"
                  " jmp IFDIF\n"
                  "IFDIF:\n"
                  " jmp short FOR\n"
                  "FOR: call ECHO\n"
                  "WHILE: call INSTR\n"
                  "INSTR PROC NEAR\n"
                  "AAA PROC\n"
                  " ret\n"
                  "AAA ENDP\n"
                  "INSTR ENDP\n"
                  "Wait EQU 1\n"
                  "str struc\n"
                  "RBX DW ?\n"
                  "str ends\n"
                  "EAX DW ?\n"
                  "INCLUDE PROC.ASM\n"
                  " mov ax, RBX\n"
                  " mov ax, Wait\n"
                  "CODE ENDS\n"},
        {"PROC.ASM", "PX DB 1\n"}},
       "CODE S S m.asm % % 4\n"
       "IFDIF L M m.asm CODE % 6\n"
       "FOR L M m.asm CODE % 8\n"
       "WHILE L M m.asm CODE % 9\n"
       "INSTR P G m.asm CODE % 10\n"
       "AAA P M m.asm CODE INSTR 11\n"
       "WAIT E M m.asm % % 15\n"
       "STR T M m.asm % % 16\n"
       "RBX F M m.asm % % 17\n"
       "EAX V M m.asm CODE % 19\n"
       "PX V M PROC.ASM CODE % 1\n"
       "%\n"
       "INSTR 2 % % m.asm\n"
       "ECHO 3 % % m.asm\n"
       "IFDIF 5 CODE % m.asm\n"
       "FOR 7 CODE % m.asm\n"
       "ECHO 8 CODE % m.asm\n"
       "INSTR 9 CODE % m.asm\n"
       "RBX 21 CODE % m.asm\n"
       "WAIT 22 CODE % m.asm\n"},
      {"a_later_operator_word_used_before_its_definition_is_a_reference",
       {{"m.asm", "CODE SEGMENT\n"
                  " mov dx,ADDR\n"
                  " mov ax,SIZEOF+2\n"
                  " mov bx,offset X\n"
                  "ADDR: DB 1\n"
                  "SIZEOF DW 2\n"
                  "X DB 0\n"
                  "CODE ENDS\n"}},
       "CODE S S m.asm % % 1\n"
       "ADDR L M m.asm CODE % 5\n"
       "SIZEOF V M m.asm CODE % 6\n"
       "X V M m.asm CODE % 7\n"
       "%\n"
       "ADDR 2 CODE % m.asm\n"
       "SIZEOF 3 CODE % m.asm\n"
       "X 4 CODE % m.asm\n"},
      {"if1_leaves_macros_and_values_to_the_second_pass",
       {{"m.asm", "IF1\n"
                  "INCLUDE mac1.inc\n"
                  "P1VAL EQU 3\n"
                  "ENDIF\n"
                  "CODE SEGMENT\n"
                  " DEFV ONE\n"
                  "IF P1VAL EQ 3\n"
                  "THREE DB 1\n"
                  "ENDIF\n"
                  "IF2\n"
                  "X2 DB 1\n"
                  "ELSE\n"
                  "X1 DB 1\n"
                  "ENDIF\n"
                  "IF1\n"
                  "Y1 DB 1\n"
                  "ELSE\n"
                  "Y2 DB 1\n"
                  "ENDIF\n"
                  "CODE ENDS\n"},
        {"mac1.inc", "DEFV MACRO n\nn&_V DW 0\nENDM\nINC1 EQU 1\n"}},
       "CODE S S m.asm % % 5\n"
       "ONE_V V M m.asm CODE % 6\n"
       "THREE V M m.asm CODE % 8\n"
       "X2 V M m.asm CODE % 11\n"
       "Y2 V M m.asm CODE % 18\n"
       "%\n"
       "P1VAL 7 CODE % m.asm\n"},
      {"proc_arguments_and_locals_belong_to_their_proc",
       {{"m.asm", "CODE SEGMENT\n"
                  "P1 PROC NEAR C USES si di, a1:WORD, b1:PTR BYTE\n"
                  "LOCAL t:WORD, u\n"
                  " mov ax, a1\n"
                  " ret\n"
                  "P1 ENDP\n"
                  "P2 PROC C a1:WORD\n"
                  " mov ax, a1\n"
                  "P2 ENDP\n"
                  "CODE ENDS\n"}},
       "CODE S S m.asm % % 1\n"
       "P1 P M m.asm CODE % 2\n"
       "A1 V M m.asm CODE P1 2\n"
       "B1 V M m.asm CODE P1 2\n"
       "T V M m.asm CODE P1 3\n"
       "U V M m.asm CODE P1 3\n"
       "P2 P M m.asm CODE % 7\n"
       "P2@A1 V M m.asm CODE P2 7\n"
       "%\n"
       "A1 4 CODE P1 m.asm\n"
       "P2@A1 8 CODE P2 m.asm\n"},
      {"later_dialects_prototypes_invoke_and_arg",
       {{"m.asm", ".MODEL small, c\n"
                  "foo PROTO C :WORD\n"
                  ".CODE\n"
                  "foo PROC USES si, n:WORD\n"
                  " .IF n > 3\n"
                  "   INVOKE foo, n\n"
                  " .ENDIF\n"
                  " ret\n"
                  "foo ENDP\n"
                  "bar PROC\n"
                  " ARG x:WORD\n"
                  " mov ax, x\n"
                  " ret\n"
                  "bar ENDP\n"
                  "END\n"}},
       "_TEXT S S m.asm % % 3\n"
       "FOO P M m.asm _TEXT % 4\n"
       "N V M m.asm _TEXT FOO 4\n"
       "BAR P M m.asm _TEXT % 10\n"
       "X V M m.asm _TEXT BAR 11\n"
       "%\n"
       "FOO 2 % % m.asm\n"
       "N 5 _TEXT FOO m.asm\n"
       "FOO 6 _TEXT FOO m.asm\n"
       "N 6 _TEXT FOO m.asm\n"
       "X 12 _TEXT BAR m.asm\n"},
      {"an_unknown_macro_s_text_arguments_are_no_references",
       {{"m.asm", "CODE SEGMENT\n"
                  " BREAK <The MAIN loop>\n"
                  " SAVE AX, COUNT\n"
                  "CODE ENDS\n"}},
       "CODE S S m.asm % % 1\n"
       "%\n"
       "COUNT 3 CODE % m.asm\n"},
      {"a_chain_of_macros_made_by_macros_with_percent_and_joined_names",
       {{"m.asm", "?i=0\n"
                  "?z0 macro\n"
                  "endm\n"
                  "add_ext macro s\n"
                  " IFNDEF ?&s\n"
                  " ?i = ?i + 1\n"
                  " def_mac ?z&%?i,?z&%(?i-1),s\n"
                  " ENDIF\n"
                  "endm\n"
                  "def_mac macro m,n,s\n"
                  "m macro\n"
                  " ifndef s\n"
                  " extrn s:NEAR\n"
                  " endif\n"
                  " purge m\n"
                  " n\n"
                  "endm\n"
                  "?&s macro\n"
                  "&endm\n"
                  "endm\n"
                  "do_ext macro\n"
                  " expand_mac ?z%?i\n"
                  "endm\n"
                  "expand_mac macro m\n"
                  " m\n"
                  "endm\n"
                  "CODE SEGMENT\n"
                  " add_ext PRINTS\n"
                  " add_ext LISTS\n"
                  " add_ext PRINTS\n"
                  " DW PRINTS, LISTS\n"
                  " do_ext\n"
                  "CODE ENDS\n"}},
       "?I E M m.asm % % 1\n"
       "CODE S S m.asm % % 27\n"
       "%\n"
       "?PRINTS 28 CODE % m.asm\n"
       "?I 28 CODE % m.asm\n"
       "?LISTS 29 CODE % m.asm\n"
       "?I 29 CODE % m.asm\n"
       "?PRINTS 30 CODE % m.asm\n"
       "PRINTS 31 CODE % m.asm\n"
       "LISTS 31 CODE % m.asm\n"
       "LISTS 32 CODE % m.asm\n"
       "PRINTS 32 CODE % m.asm\n"},
      {"instances_of_a_structure_the_scanner_cannot_see",
       {{"m.asm", "DATA SEGMENT\n"
                  "S1 SFT ?\n"
                  "S2 SFT 4 DUP (<>)\n"
                  "S3 SFT <>\n"
                  "DATA ENDS\n"}},
       "DATA S S m.asm % % 1\n"
       "S1 V M m.asm DATA % 2\n"
       "S2 V M m.asm DATA % 3\n"
       "S3 V M m.asm DATA % 4\n"
       "%\n"
       "SFT 2 DATA % m.asm\n"
       "SFT 3 DATA % m.asm\n"
       "SFT 4 DATA % m.asm\n"},
      {"a_lone_cr_does_not_end_a_line",
       {{"m.asm", "A DB 1\rX1 DB 2\nC DB 3\r\r\nD DB 4\n\rE DB 5\n"}},
       "A V M m.asm % % 1\n"
       "C V M m.asm % % 2\n"
       "D V M m.asm % % 3\n"
       "E V M m.asm % % 4\n"
       "%\n"
       "X1 1 % % m.asm\n"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    telvo::scan::scan_options opt;
    opt.defines = {{"OPT", "3"}};
    testing::internal::CaptureStderr();
    auto got = scan_files(r.files, "m.asm", telvo::scan::scan_masm, opt);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ("", got.error);
    EXPECT_EQ(r.want, got.xref);
    // DOS sources end their lines with CR LF: the same module comes out.
    std::map<std::string, std::string> dos;
    bool has_cr = false;
    for (const auto &[name, text] : r.files) {
      has_cr = has_cr || text.find('\r') != std::string::npos;
      std::string t;
      for (char c : text)
        t += c == '\n' ? std::string("\r\n") : std::string(1, c);
      dos[name] = t;
    }
    if (has_cr)
      continue;
    testing::internal::CaptureStderr();
    auto got_dos = scan_files(dos, "m.asm", telvo::scan::scan_masm, opt);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.want, got_dos.xref) << "with CR LF";
  }
}

// A macro that calls itself, repeat blocks that multiply, a line that doubles at each call
// and an expression nested past reason stop at their limits; the module goes on.
TEST(scan_masm, runaway_expansion_stops_with_a_warning) {
  struct {
    const char *source, *warning;
  } rows[] = {
      {"R MACRO\n R\nENDM\nA DB 1\n R\nB DB 1\n",
       "m.asm:5: macro expansion nested more than 64 deep; the rest of this statement is not "
       "expanded\n"},
      {"REPT 0FFFFFFFFH\nENDM\n.386\nREPT 0FFFFFFFFH\nENDM\nWHILE 1\nENDM\nWHILE 1\nX = 1\nENDM\n"
       "B DB 1\n",
       "m.asm:9: macro expansion makes more than 1000000 lines; the rest of this statement is "
       "not expanded\n"},
      {"REPT 1000\nREPT 1000\nREPT 1000\nX = 1\nENDM\nENDM\nENDM\nB DB 1\n",
       "m.asm:4: macro expansion makes more than 1000000 lines; the rest of this statement is "
       "not expanded\n"},
      {"M0 MACRO x\nENDM\nM1 MACRO x\n M0 x&x\nENDM\nM2 MACRO x\n M1 x&x\nENDM\n"
       "M3 MACRO x\n M2 x&x\nENDM\nM4 MACRO x\n M3 x&x\nENDM\nM5 MACRO x\n M4 x&x\nENDM\n"
       "M6 MACRO x\n M5 x&x\nENDM\nM7 MACRO x\n M6 x&x\nENDM\nM8 MACRO x\n M7 x&x\nENDM\n"
       "M9 MACRO x\n M8 x&x\nENDM\nM10 MACRO x\n M9 x&x\nENDM\nM11 MACRO x\n M10 x&x\nENDM\n"
       "M12 MACRO x\n M11 x&x\nENDM\nM13 MACRO x\n M12 x&x\nENDM\n"
       "M14 MACRO x\n M13 x&x\nENDM\nM15 MACRO x\n M14 x&x\nENDM\n"
       "M16 MACRO x\n M15 x&x\nENDM\nM17 MACRO x\n M16 x&x\nENDM\n"
       "M18 MACRO x\n M17 x&x\nENDM\nM19 MACRO x\n M18 x&x\nENDM\n"
       "M20 MACRO x\n M19 x&x\nENDM\nM21 MACRO x\n M20 x&x\nENDM\n"
       " M21 ab\nB DB 1\n",
       "m.asm:66: macro expansion makes a line longer than 1048576 bytes; the rest of this "
       "statement is not expanded\n"},
      {"X = ((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((("
       "((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((("
       "((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((("
       "1\nIF NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT "
       "NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT "
       "NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT "
       "NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT "
       "NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT "
       "NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT NOT 0\n"
       "Z DB 1\nENDIF\nB DB 1\n",
       ""},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.source);
    testing::internal::CaptureStderr();
    auto got = scan_files({{"m.asm", r.source}}, "m.asm", telvo::scan::scan_masm);
    EXPECT_EQ(r.warning, testing::internal::GetCapturedStderr());
    EXPECT_NE(std::string::npos, got.xref.find("B V M m.asm % % ")) << got.xref;
  }
}

} // namespace
