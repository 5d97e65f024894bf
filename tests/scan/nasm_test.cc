// The NASM scanner, through nasm -E and on raw sources: each construct as a small source
// and the cross-reference text it must give; macros, errors; and a cross-check against the
// symbol table that nasm itself writes.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/scan/scan_support.h"

namespace {

using telvo::test::scan_files;

bool have_nasm() { return std::system("nasm -v >/dev/null 2>&1") == 0; }

telvo::scan::scan_options raw_mode() {
  telvo::scan::scan_options opt;
  opt.use_nasm = false;
  return opt;
}

// Both ways of reading give the same lists for sources without user macros.
TEST(scan_nasm, constructs) {
  struct {
    const char *name, *source, *want;
  } rows[] = {
      {"labels_and_procs",
         "section .text\n"
         "global _start\n"
         "_start:\n"
         "  call helper\n"
         ".again:\n"
         "  jmp .again\n"
         "helper:\n"
         "  mov eax, [value]\n"
         ".out: ret\n"
         "notproc:\n"
         "  jmp helper.out\n"
         "section .data\n"
         "value: dd 1\n"
         "table dw 1, 2\n"
         "section .bss\n"
         "buf resb 64\n"
         "",
         ".text S S m.asm % % 1\n"
         "_start P G m.asm .text % 3\n"
         "_start.again L M m.asm .text _start 5\n"
         "helper P M m.asm .text % 7\n"
         "helper.out L M m.asm .text helper 9\n"
         "notproc L M m.asm .text helper 10\n"
         ".data S S m.asm % % 12\n"
         "value V M m.asm .data % 13\n"
         "table V M m.asm .data % 14\n"
         ".bss S S m.asm % % 15\n"
         "buf V M m.asm .bss % 16\n"
         "%\n"
         "_start 2 .text % m.asm\n"
         "helper 4 .text _start m.asm\n"
         "_start.again 6 .text _start m.asm\n"
         "value 8 .text helper m.asm\n"
         "helper.out 11 .text helper m.asm\n"
         ""},
      {"equ_struc_times",
         "BASE equ 0x100\n"
         "section .data\n"
         "msg db 'a;b', 0\n"
         "msglen equ $ - msg\n"
         "here equ $\n"
         "struc pt\n"
         ".x: resw 1\n"
         ".y: resw 1\n"
         "endstruc\n"
         "origin: istruc pt\n"
         " at pt.x, dw BASE\n"
         " at pt.y, dw pt_size\n"
         "iend\n"
         "pad: times 4 db msglen\n"
         "",
         "BASE E M m.asm % % 1\n"
         ".data S S m.asm % % 2\n"
         "msg V M m.asm .data % 3\n"
         "msglen E M m.asm % % 4\n"
         "here E M m.asm .data % 5\n"
         "pt T M m.asm % % 6\n"
         "pt.x F M m.asm % % 7\n"
         "pt.y F M m.asm % % 8\n"
         "pt_size E M m.asm % % 9\n"
         "origin V M m.asm .data % 10\n"
         "pad V M m.asm .data % 14\n"
         "%\n"
         "msg 4 .data % m.asm\n"
         "pt 10 .data % m.asm\n"
         "pt.x 11 .data % m.asm\n"
         "BASE 11 .data % m.asm\n"
         "pt.y 12 .data % m.asm\n"
         "pt_size 12 .data % m.asm\n"
         "msglen 14 .data % m.asm\n"
         ""},
      {"extern_common",
         "extern ext1, ext2\n"
         "global count, LIMIT\n"
         "common shared 4\n"
         "LIMIT equ 10\n"
         "section .text\n"
         "  call ext1\n"
         "  mov [count], eax\n"
         "section .data\n"
         "count dd LIMIT\n"
         "",
         "shared C S m.asm % % 3\n"
         "LIMIT E S m.asm % % 4\n"
         ".text S S m.asm % % 5\n"
         ".data S S m.asm % % 8\n"
         "count V G m.asm .data % 9\n"
         "%\n"
         "ext1 1 % % m.asm\n"
         "ext2 1 % % m.asm\n"
         "count 2 % % m.asm\n"
         "LIMIT 2 % % m.asm\n"
         "ext1 6 .text % m.asm\n"
         "count 7 .text % m.asm\n"
         "LIMIT 9 .data % m.asm\n"
         ""},
      {"brackets_and_dollar",
         "[bits 16]\n"
         "[org 0x7c00]\n"
         "start: jmp short $+2\n"
         "$mov: nop\n"
         "  mov ax, $mov\n"
         "  mov ax, [cs:start]\n"
         "",
         ".text S S m.asm % % 3\n"
         "start L M m.asm .text % 3\n"
         "mov L M m.asm .text % 4\n"
         "%\n"
         "mov 5 .text % m.asm\n"
         "start 6 .text % m.asm\n"
         ""},
      // "name: equ value" is an equate, colon or not.
      {"colon_equ", "LEN: equ 4\nsection .data\nbuf: times LEN db 0\n",
       "LEN E M m.asm % % 1\n"
       ".data S S m.asm % % 2\n"
       "buf V M m.asm .data % 3\n"
       "%\n"
       "LEN 3 .data % m.asm\n"},
      // Local labels before the first non-local one belong, as nasm has it, to the last
      // non-local label of the module; a label with data on its line is a variable.
      {"orphan_local_and_data_label",
       "  jmp .go\n.go: nop\nfirst: db 1\nlast:\n  jmp .go\n",
       ".text S S m.asm % % 1\n"
       "last.go L M m.asm .text % 2\n"
       "first V M m.asm .text % 3\n"
       "last L M m.asm .text % 4\n"
       "%\n"
       "last.go 1 .text % m.asm\n"
       "last.go 5 .text % m.asm\n"},
      // Labels spelled like instructions: an operand is never an instruction.
      {"mnemonic_names", "  call out\nout: ret\nloop: jmp loop\n",
       ".text S S m.asm % % 1\n"
       "out P M m.asm .text % 2\n"
       "loop L M m.asm .text out 3\n"
       "%\n"
       "out 1 .text % m.asm\n"
       "loop 3 .text out m.asm\n"},
      // Conditions of numbers and names defined to numbers are known without nasm too.
      {"conditions", "%if 0\na: nop\n%elif 2 == 2\nb: nop\n%endif\n"
                     "%if 0\nc: nop\n%else\nd: nop\n%endif\n",
       ".text S S m.asm % % 4\n"
       "b L M m.asm .text % 4\n"
       "d L M m.asm .text % 9\n"
       "%\n"},
      // The obj format's group: defined, its segments used, also as nasm -E writes it.
      {"obj_group", "[group CGROUP _TEXT]\ngroup DGROUP _DATA _BSS\nsegment _DATA\nx: dw 0\n",
       "CGROUP G S m.asm % % 1\n"
       "DGROUP G S m.asm % % 2\n"
       "_DATA S S m.asm % % 3\n"
       "x V M m.asm _DATA % 4\n"
       "%\n"
       "_TEXT 1 % % m.asm\n"
       "_DATA 2 % % m.asm\n"
       "_BSS 2 % % m.asm\n"},
      // A segment's class and alignment are attributes, not names, even where a segment of
      // that name exists.
      {"segment_attributes", "group GR AA BB\nsegment AA class=BB align=2\n"
                             "segment BB class=CODE\nsegment CC class=AA\nsegment AA\n",
       "GR G S m.asm % % 1\n"
       "AA S S m.asm % % 2\n"
       "BB S S m.asm % % 3\n"
       "CC S S m.asm % % 4\n"
       "%\n"
       "AA 1 % % m.asm\n"
       "BB 1 % % m.asm\n"
       "AA 5 AA % m.asm\n"},
      // In a structure its first label is the structure and every later one a field; a
      // local label belongs to the last plain one, as nasm has it.
      {"structure_fields", "struc T\n a: resd 1\n .b: resd 1\nendstruc\n",
       "T T M m.asm % % 1\n"
       "a F M m.asm % % 2\n"
       "a.b F M m.asm % % 3\n"
       "T_size E M m.asm % % 4\n"
       "%\n"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    testing::internal::CaptureStderr();
    auto raw = scan_files({{"m.asm", r.source}}, "m.asm", telvo::scan::scan_nasm, raw_mode());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ("", raw.error);
    EXPECT_EQ(r.want, raw.xref);
    if (!have_nasm())
      continue;
    auto pre = scan_files({{"m.asm", r.source}}, "m.asm", telvo::scan::scan_nasm);
    EXPECT_EQ("", pre.error);
    EXPECT_EQ(r.want, pre.xref);
  }
}

// Through nasm -E, a macro's lines belong to the line that invokes it: what they define and
// reference is defined and referenced there. %define'd names are equates.
TEST(scan_nasm, macros_expand_at_their_invocation) {
  if (!have_nasm())
    GTEST_SKIP() << "nasm is not installed";
  const char *source = "%define SIZE 4\n"          // 1
                       "%macro PUTC 1\n"           // 2
                       "  mov al, %1\n"            // 3
                       "  call putc\n"             // 4
                       "%endmacro\n"               // 5
                       "section .text\n"           // 6
                       "start:\n"                  // 7
                       "  PUTC 'x'\n"              // 8
                       "  PUTC [char]\n"           // 9
                       "  mov cx, SIZE\n"          // 10
                       "putc: ret\n"               // 11
                       "section .data\n"           // 12
                       "char db 'y'\n";            // 13
  auto got = scan_files({{"m.asm", source}}, "m.asm", telvo::scan::scan_nasm);
  EXPECT_EQ("", got.error);
  EXPECT_EQ(".text S S m.asm % % 6\n"
            "start L M m.asm .text % 7\n"
            "putc P M m.asm .text % 11\n"
            ".data S S m.asm % % 12\n"
            "char V M m.asm .data % 13\n"
            "SIZE E M m.asm % % 1\n"
            "%\n"
            "putc 8 .text % m.asm\n"
            "char 9 .text % m.asm\n"
            "putc 9 .text % m.asm\n"
            "SIZE 10 .text % m.asm\n",
            got.xref);
}

// A problem in a file is a warning, and the module keeps what was read. When nasm -E fails,
// the file is read as it is, with nasm's message quoted.
// Labels that a macro makes inside a %rep belong to the call in the repeated body, and
// %define lines in a branch nasm did not take or in a macro body define nothing; a segment
// override prefix is no label.
TEST(scan_nasm, expansions_repeats_and_untaken_defines) {
  if (!have_nasm())
    GTEST_SKIP() << "nasm is not installed";
  const char *source = "bits 64\n"                  // 1
                       "%macro STUB 1\n"            // 2
                       "stub%1: iretq\n"            // 3
                       "%define INSIDE 1\n"         // 4
                       "%endmacro\n"                // 5
                       "%if 0\n"                    // 6
                       "%define DEAD 1\n"           // 7
                       "%else\n"                    // 8
                       "%define LIVE 1\n"           // 9
                       "%endif\n"                   // 10
                       "%assign i 0\n"              // 11
                       "%rep 2\n"                   // 12
                       "  STUB i\n"                 // 13
                       "  %assign i i+1\n"          // 14
                       "%endrep\n"                  // 15
                       "  cs lodsb\n"               // 16
                       "after: dq LIVE\n";          // 17
  auto got = scan_files({{"m.asm", source}}, "m.asm", telvo::scan::scan_nasm);
  EXPECT_EQ("", got.error);
  EXPECT_EQ(".text S S m.asm % % 13\n"
            "stub0 L M m.asm .text % 13\n"
            "stub1 L M m.asm .text % 13\n"
            "after V M m.asm .text % 17\n"
            "LIVE E M m.asm % % 9\n"
            "i E M m.asm % % 11\n"
            "%\n"
            "i 13 .text % m.asm\n"
            "LIVE 17 .text % m.asm\n",
            got.xref);
  // A macro defined in an include file is called where the including file calls it,
  // though nasm gives its lines the include file's name.
  got = scan_files({{"mac.inc", "%macro PUTS 1\n  call %1\n%endmacro\n"
                                "%macro LBL 1\n%1: nop\n%endmacro\n"},
                    {"m.asm", "%include \"mac.inc\"\nstart:\n  PUTS show\n  LBL made\nshow: ret\n"}},
                   "m.asm", telvo::scan::scan_nasm);
  EXPECT_EQ(".text S S m.asm % % 2\n"
            "start L M m.asm .text % 2\n"
            "made L M m.asm .text % 4\n"
            "show P M m.asm .text % 5\n"
            "%\n"
            "show 3 .text % m.asm\n",
            got.xref);
  // A label before a macro call: nasm gives the label out first, on the call's line.
  got = scan_files({{"m.asm", "%macro irq 0\n  call service\n%endmacro\n"
                              "a: irq\nb: irq\nservice: ret\n"}},
                   "m.asm", telvo::scan::scan_nasm);
  EXPECT_EQ(".text S S m.asm % % 4\n"
            "a L M m.asm .text % 4\n"
            "b L M m.asm .text % 5\n"
            "service P M m.asm .text % 6\n"
            "%\n"
            "service 4 .text % m.asm\n"
            "service 5 .text % m.asm\n",
            got.xref);
  // A name the preprocessor pastes on a %rep line is a reference of that line.
  got = scan_files({{"m.asm", "s0: nop\ns1: nop\n%assign j 0\n%rep 2\n  dw s%+j\n"
                              "%assign j j+1\n%endrep\n"}},
                   "m.asm", telvo::scan::scan_nasm);
  EXPECT_EQ(".text S S m.asm % % 1\n"
            "s0 L M m.asm .text % 1\n"
            "s1 L M m.asm .text % 2\n"
            "j E M m.asm % % 3\n"
            "%\n"
            "s0 5 .text % m.asm\n"
            "j 5 .text % m.asm\n"
            "s1 5 .text % m.asm\n",
            got.xref);
}

TEST(scan_nasm, problems_are_warnings_and_the_module_is_kept) {
  struct {
    const char *name, *source;
    bool raw;
    const char *warnings, *want;
  } rows[] = {
      // A section whose name is no definition leaves the definitions before it alone.
      {"section_of_a_special_name", "x: nop\nsection ..@x\nfoo: nop\n", true, "",
       ".text S S m.asm % % 1\nx L M m.asm .text % 1\nfoo L M m.asm ..@x % 3\n%\n"},
      {"macro_left_open", "x: nop\n%macro M 0\nnop\n", true,
       "m.asm:2: %macro without %endmacro; closed at the end of the file\n",
       ".text S S m.asm % % 1\nx L M m.asm .text % 1\n%\n"},
      {"include_missing", "x: nop\n%include \"gone.inc\"\ny: nop\n", true,
       "m.asm:2: cannot open include file gone.inc\n",
       ".text S S m.asm % % 1\nx L M m.asm .text % 1\ny L M m.asm .text % 3\n%\n"},
      {"if_left_open", "%if 1\nx: nop\n", true,
       "m.asm:1: %if without %endif; closed at the end of the module\n",
       ".text S S m.asm % % 2\nx L M m.asm .text % 2\n%\n"},
      {"condition_of_a_defined_name", "%define X 0\n%if X\na: nop\n%else\nb: nop\n%endif\n",
       true, "", "X E M m.asm % % 1\n.text S S m.asm % % 5\nb L M m.asm .text % 5\n%\n"},
      {"include_of_a_device", "%include \"/dev/zero\"\nx: nop\n", true,
       "m.asm:1: cannot read include file /dev/zero: not a regular file\n",
       ".text S S m.asm % % 2\nx L M m.asm .text % 2\n%\n"},
      {"nasm_fails", "x: nop\n%error stop here\ny: dw x\n", false,
       "m.asm: read as it is, without expanding its macros: nasm -E failed: m.asm:2: error: "
       "stop here\n",
       ".text S S m.asm % % 1\nx L M m.asm .text % 1\ny V M m.asm .text % 3\n%\n"
       "x 3 .text % m.asm\n"},
      {"nasm_refused_an_include_of_a_device", "%include \"/dev/zero\"\nx: nop\n", false,
       "m.asm: read as it is, without expanding its macros: m.asm:1: include file /dev/zero "
       "is not a regular file\n"
       "m.asm:1: cannot read include file /dev/zero: not a regular file\n",
       ".text S S m.asm % % 2\nx L M m.asm .text % 2\n%\n"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    if (!r.raw && !have_nasm())
      continue;
    testing::internal::CaptureStderr();
    auto got = scan_files({{"m.asm", r.source}}, "m.asm", telvo::scan::scan_nasm,
                          r.raw ? raw_mode() : telvo::scan::scan_options());
    std::string err = testing::internal::GetCapturedStderr();
    if (r.raw) // the notice that nasm is not used
      err = err.substr(err.find('\n') + 1);
    EXPECT_EQ("", got.error);
    EXPECT_EQ(r.warnings, err);
    EXPECT_EQ(r.want, got.xref);
  }
  auto got = scan_files({}, "gone.asm", telvo::scan::scan_nasm);
  EXPECT_EQ("gone.asm: cannot open", got.error);
}

std::string run(const std::string &cmd) {
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
      out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Every label that nasm puts in an object's symbol table is a definition of the module,
// on a line of its file that holds that label.
TEST(scan_nasm, every_symbol_nasm_writes_is_defined_on_its_line) {
  if (!have_nasm() || std::system("nm --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "nasm or nm is not installed";
  namespace fs = std::filesystem;
  int checked = 0;
  for (const auto &e : fs::directory_iterator(TELVO_DATA)) {
    std::string name = e.path().filename().string();
    if (name.rfind("scan-nasm", 0) != 0 || !fs::exists(e.path() / "in"))
      continue;
    for (const auto &f : fs::directory_iterator(e.path() / "in")) {
      if (f.path().extension() != ".asm")
        continue;
      SCOPED_TRACE(f.path().string());
      telvo::test::scratch_dir dir;
      fs::copy(e.path() / "in", dir.path, fs::copy_options::recursive);
      std::string base = f.path().filename().string();
      std::string obj = (dir.path / "x.o").string();
      std::string cmd = "cd '" + dir.path.string() + "' && nasm -f elf32 -o x.o " + base +
                        " 2>/dev/null && nm -P x.o";
      std::string syms = run(cmd);
      if (!fs::exists(obj))
        continue; // a flat binary with ORG, say: no ELF object to compare with
      std::map<std::string, std::string> files;
      std::function<void(const fs::path &)> add = [&](const fs::path &p) {
        for (const auto &g : fs::recursive_directory_iterator(p))
          if (g.is_regular_file())
            files[fs::relative(g.path(), p).string()] = telvo::test::read_file(g.path());
      };
      add(e.path() / "in");
      auto got = scan_files(files, base, telvo::scan::scan_nasm);
      ASSERT_EQ("", got.error);
      // Definitions: name -> file, line.
      std::map<std::string, std::pair<std::string, int>> defs;
      std::istringstream xin(got.xref);
      for (std::string line; std::getline(xin, line) && line != "%";) {
        std::istringstream w(line);
        std::string n, k, s, file, seg, proc;
        int ln = 0;
        w >> n >> k >> s >> file >> seg >> proc >> ln;
        defs[n] = {file, ln};
      }
      std::istringstream sin(syms);
      for (std::string line; std::getline(sin, line);) {
        std::istringstream w(line);
        std::string n, type;
        w >> n >> type;
        if (type == "U" || n.rfind("..", 0) == 0 || n.empty())
          continue;
        SCOPED_TRACE(n);
        auto it = defs.find(n);
        ASSERT_TRUE(it != defs.end()) << "not defined";
        // The line holds the label's own part (after the owner of a local label).
        std::string own = n.find('.', 1) != std::string::npos ? n.substr(n.find('.', 1)) : n;
        std::istringstream src(files[it->second.first]);
        std::string text;
        for (int k = 0; k < it->second.second && std::getline(src, text);)
          k++;
        // A structure's size is defined by its endstruc.
        if (own.size() > 5 && own.substr(own.size() - 5) == "_size")
          own = "endstruc";
        EXPECT_NE(std::string::npos, text.find(own)) << "line " << it->second.second << ": "
                                                     << text;
        checked++;
      }
    }
  }
  EXPECT_GT(checked, 0);
}

} // namespace

namespace {

// The syntax a source is read in, from the words it uses.
TEST(guess_syntax, words_of_each_syntax) {
  using telvo::scan::syntax;
  struct {
    const char *source;
    syntax want;
  } rows[] = {
      {"%OUT Assembling the kernel\nX DB 1\n", syntax::masm},
      {"%include \"a.inc\"\nx: db 1\n", syntax::nasm},
      {"CODE SEGMENT\nP PROC NEAR\nP ENDP\nCODE ENDS\n", syntax::masm},
      {"section .text\nglobal _start\n_start: ret\n", syntax::nasm},
      {"[bits 16]\n[org 0x7c00]\n", syntax::nasm},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.source);
    EXPECT_EQ(r.want, telvo::scan::guess_syntax(r.source));
  }
}

} // namespace
