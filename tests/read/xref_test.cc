// The cross-reference reader, checked through the store: which table each name lands in,
// its four definition fields and its references.

#include <gtest/gtest.h>


#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "app/app.h"
#include "read/read.h"
#include "tests/support/support.h"

namespace telvo {
namespace {

using test::name_text;
using test::fatal_stderr;
using test::scratch_dir;
using namespace std::string_literals;

class xref : public test::store_fixture {
protected:
  // A module shown as `shown` but stored on disk under the lower-case name, so that a
  // reader that opened or compared the wrong one would be caught.
  infile *module(const std::string &shown, const std::string &bytes) {
    std::string disk = shown;
    std::transform(disk.begin(), disk.end(), disk.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    dir.write(disk, bytes);
    auto *f = store_new<infile>(st);
    f->name = makename(st, shown);
    f->path = makename(st, (dir.path / disk).string());
    f->next = st.infiles;
    st.infiles = f;
    return f;
  }

  // The modules in order; the i-th is mods[i].
  void read_all(const std::vector<std::pair<std::string, std::string>> &files) {
    mods.clear();
    for (const auto &[shown, bytes] : files)
      mods.push_back(module(shown, bytes));
    for (infile *f : mods)
      getxref(st, f);
    test::check_tables(st);
  }

  // "seg", "pub", "pproc", "unk", or "procsN" / "localsN" for module N.
  symtab *table(const std::string &which) {
    if (which == "seg")
      return &st.segsyms;
    if (which == "pub")
      return &st.publicsyms;
    if (which == "pproc")
      return &st.publicprocs;
    if (which == "unk")
      return &st.unknowns;
    if (which.rfind("procs", 0) == 0)
      return &mods.at(std::stoul(which.substr(5)))->procs;
    return &mods.at(std::stoul(which.substr(6)))->locals;
  }

  // file line seg proc, then each reference newest first as | line seg proc file. A PROC
  // is marked P: when it is the public one, M: when it is the module's; "-" is empty.
  std::string describe(const symrec *r) {
    auto text = [](const char *s) { return std::string(!s ? "-" : *s ? s : "\"\""); };
    auto seg = [this, text](const symrec *s) {
      if (!s)
        return std::string("-");
      EXPECT_EQ(s, srch_table(name_text(s), &st.segsyms)) << "segment outside segsyms: " << name_text(s);
      return text(name_text(s).c_str());
    };
    auto proc = [this, text](const symrec *p) {
      if (!p)
        return std::string("-");
      if (p == srch_table(name_text(p), &st.publicprocs))
        return "P:" + text(name_text(p).c_str());
      for (infile *f : mods)
        if (p == srch_table(name_text(p), &f->procs))
          return "M:" + text(name_text(p).c_str());
      ADD_FAILURE() << "PROC outside the PROC tables: " << name_text(p);
      return std::string("?");
    };
    std::string d = text(r->file()) + " " + std::to_string(r->line) + " " + seg(r->seg()) + " " +
                    proc(r->proc());
    group_refs(st);
    std::vector<std::string> refs;
    for (const ref_group &g : grouped_refs(st, r))
      for (int16_t line : g.lines)
        refs.push_back(" | " + std::to_string(line) + " " + seg(g.seg) + " " + proc(g.proc) +
                       " " + text(g.file));
    for (auto i = refs.rbegin(); i != refs.rend(); ++i)
      d += *i;
    return d;
  }

  struct want {
    std::string table;
    std::string name;
    std::optional<std::string> record; // describe() of it; none: not in that table
  };
  void expect(const std::vector<want> &wants) {
    for (const auto &w : wants) {
      SCOPED_TRACE(w.table + " " + w.name);
      symrec *r = srch_table(w.name, table(w.table));
      if (!w.record) {
        EXPECT_EQ(r, nullptr);
        continue;
      }
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(*w.record, describe(r));
    }
  }

  scratch_dir dir;
  std::vector<infile *> mods;
};

const char example_defs[] = "CODE S S MAIN.ASM % % 3\n"
                            "START P G MAIN.ASM CODE % 10\n"
                            "LOOP1 L M MAIN.ASM CODE START 12\n"
                            "DELAY P M MAIN.ASM CODE % 20\n"
                            "COUNT V G DEFS.INC DATA % 5\n"
                            "%\n"
                            "LOOP1 12 CODE START MAIN.ASM\n"
                            "LOOP1 15 CODE START MAIN.ASM\n"
                            "DELAY 14 CODE START MAIN.ASM\n"
                            "COUNT 16 CODE % MAIN.ASM\n"
                            "EXTFN 17 CODE START MAIN.ASM\n";

TEST_F(xref, worked_example) {
  read_all({{"MAIN.xrf", example_defs}});
  expect({
      {"seg", "CODE", "MAIN.ASM 3 - -"},
      {"seg", "DATA", "- 65535 - -"},
      {"pproc", "START", "MAIN.ASM 10 CODE -"},
      {"locals0", "LOOP1", "MAIN.ASM 12 CODE P:START | 15 CODE P:START MAIN.ASM"},
      {"procs0", "DELAY", "MAIN.ASM 20 CODE - | 14 CODE P:START MAIN.ASM"},
      {"pub", "COUNT", "DEFS.INC 5 DATA - | 16 CODE - MAIN.ASM"},
      {"unk", "EXTFN", "- 65535 - - | 17 CODE P:START MAIN.ASM"},
  });
  EXPECT_EQ(2u, st.segsyms.count);
  EXPECT_EQ(1u, st.publicprocs.count);
  EXPECT_EQ(1u, st.publicsyms.count);
  EXPECT_EQ(1u, mods[0]->locals.count);
  EXPECT_EQ(1u, mods[0]->procs.count);
  EXPECT_EQ(1u, st.unknowns.live);
  // Every reference names the one interned copy of its file.
  group_refs(st);
  EXPECT_EQ((*grouped_refs(st, srch_table("LOOP1", &mods[0]->locals)).begin()).file,
            (*grouped_refs(st, srch_table("EXTFN", &st.unknowns)).begin()).file);
}

// The same module with a "#" header: one field fewer on every line, the header's name
// standing in for it.
std::string example_with_header(const std::string &header) {
  return header + "CODE S S % % 3\n"
                  "START P G CODE % 10\n"
                  "LOOP1 L M CODE START 12\n"
                  "DELAY P M CODE % 20\n"
                  "COUNT V G DATA % 5\n"
                  "%\n"
                  "LOOP1 12 CODE START\n"
                  "LOOP1 15 CODE START\n"
                  "DELAY 14 CODE START\n"
                  "COUNT 16 CODE %\n"
                  "EXTFN 17 CODE START\n";
}

TEST_F(xref, worked_example_with_header) {
  read_all({{"MAIN.xrf", example_with_header("#MAIN.ASM\n")}});
  expect({
      {"seg", "CODE", "MAIN.ASM 3 - -"},
      {"seg", "DATA", "- 65535 - -"},
      {"pproc", "START", "MAIN.ASM 10 CODE -"},
      {"locals0", "LOOP1", "MAIN.ASM 12 CODE P:START | 15 CODE P:START MAIN.ASM"},
      {"procs0", "DELAY", "MAIN.ASM 20 CODE - | 14 CODE P:START MAIN.ASM"},
      {"pub", "COUNT", "MAIN.ASM 5 DATA - | 16 CODE - MAIN.ASM"},
      {"unk", "EXTFN", "- 65535 - - | 17 CODE P:START MAIN.ASM"},
  });
}

// The header is compared with the shown name, not the path on disk (main.xrf here).
TEST_F(xref, header_naming_the_file_itself_leaves_home_files_empty) {
  read_all({{"MAIN.xrf", example_with_header("# \t MAIN.xrf trailing\twords\r\n")}});
  expect({
      {"seg", "CODE", "- 3 - -"},
      {"pproc", "START", "- 10 CODE -"},
      {"locals0", "LOOP1", "- 12 CODE P:START | 15 CODE P:START MAIN.xrf"},
      {"pub", "COUNT", "- 5 DATA - | 16 CODE - MAIN.xrf"},
  });
}

struct store_case {
  const char *what;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> wants; // "table name=record", or "table name": not there
};

TEST_F(xref, store_cases) {
  const std::string huge(3 * read_block + 17, 'N'); // several buffer fills in one field
  const store_case cases[] = {
      {"reference before a public definition in a later file",
       {{"A.xrf", "%\nEXT 5 CODE START A.ASM\n"}, {"B.xrf", "EXT V G B.ASM CODE % 9\n"}},
       {"pub EXT=B.ASM 9 CODE - | 5 - - A.ASM", "unk EXT"}},
      {"reference before a module-local definition in a later file",
       {{"A.xrf", "%\nEXT 5 % % A.ASM\nEXT 6 % % A.ASM\n"}, {"B.xrf", "EXT V M B.ASM % % 2\n"}},
       {"locals1 EXT=B.ASM 2 - - | 6 - - A.ASM | 5 - - A.ASM", "unk EXT", "pub EXT"}},
      {"segment named before its definition, taking over earlier references",
       {{"A.xrf", "%\nSEGX 4 % % A.ASM\n"},
        {"B.xrf", "Y V G B.ASM SEGX % 2\nSEGX S G B.ASM % % 1\n"}},
       {"seg SEGX=B.ASM 1 - - | 4 - - A.ASM", "pub Y=B.ASM 2 SEGX -", "unk SEGX"}},
      {"second definition in one table replaces all four fields",
       {{"A.xrf", "MAIN P G A.ASM CODE % 1\nX V G A.ASM CODE MAIN 5\nX V G B.ASM DATA % 7\n"}},
       {"pub X=B.ASM 7 DATA -", "seg CODE=- 65535 - -", "seg DATA=- 65535 - -"}},
      {"public defined in two files: one record, later definition, both files' references",
       {{"A.xrf", "X V G A.ASM % % 5\n%\nX 6 % % A.ASM\n"},
        {"B.xrf", "X V G B.ASM % % 8\n%\nX 9 % % B.ASM\n"}},
       {"pub X=B.ASM 8 - - | 9 - - B.ASM | 6 - - A.ASM"}},
      {"locals of two modules stay apart; another module's local is unknown here",
       {{"A.xrf", "L V M A.ASM % % 1\nQ V M A.ASM % % 3\n"},
        {"B.xrf", "L V M B.ASM % % 2\n%\nQ 7 % % B.ASM\n"}},
       {"locals0 L=A.ASM 1 - -", "locals1 L=B.ASM 2 - -", "pub L", "unk Q=- 65535 - - | 7 - - B.ASM",
        "locals0 Q=A.ASM 3 - -"}},
      {"PROC naming itself is its own home PROC",
       {{"A.xrf", "P1 P M A.ASM CODE P1 4\nP2 P G A.ASM CODE P2 6\n"}},
       {"procs0 P1=A.ASM 4 CODE M:P1", "pproc P2=A.ASM 6 CODE P:P2"}},
      {"home PROC: module first, then public; one defined later is none",
       {{"A.xrf", "P P G A.ASM % % 1\nP P M A.ASM % % 2\nX V G A.ASM % P 3\n"
                  "Y V G A.ASM % LATER 4\nLATER P G A.ASM % % 5\n"}},
       {"pub X=A.ASM 3 - M:P", "pub Y=A.ASM 4 - -"}},
      {"reference to a name both local and public PROC lands on the public one",
       {{"A.xrf", "P P G A.ASM % % 1\nP P M A.ASM % % 2\n%\nP 9 % % A.ASM\n"}},
       {"pproc P=A.ASM 1 - - | 9 - - A.ASM", "procs0 P=A.ASM 2 - -"}},
      {"reference search order: locals before publics before segments",
       {{"A.xrf", "N S G A.ASM % % 1\nN V G A.ASM % % 2\nN V M A.ASM % % 3\n%\nN 9 % % A.ASM\n"}},
       {"locals0 N=A.ASM 3 - - | 9 - - A.ASM", "pub N=A.ASM 2 - -", "seg N=A.ASM 1 - -"}},
      {"scope S: no home segment and none created; kind S with scope M is a segment",
       {{"A.xrf", "X V S A.ASM CODE % 3\nP P S A.ASM CODE % 4\nC S M A.ASM % % 1\n"}},
       {"pub X=A.ASM 3 - -", "pproc P=A.ASM 4 - -", "seg CODE", "seg C=A.ASM 1 - -",
        "locals0 C"}},
      {"reference on the definition's line is dropped, also from another file",
       {{"A.xrf", "X V G A.ASM % % 5\n%\nX 5 % % A.ASM\n"}, {"B.xrf", "%\nX 5 % % B.ASM\n"}},
       {"pub X=A.ASM 5 - -"}},
      {"undefined name drops references at 65535 and -1",
       {{"A.xrf", "%\nU 65535 % % A.ASM\nU -1 % % A.ASM\nU 131071 % % A.ASM\nU 1 % % A.ASM\n"}},
       {"unk U=- 65535 - - | 1 - - A.ASM"}},
      {"line numbers wrap to 16 bits",
       {{"A.xrf", "X V G A.ASM % % 65537\nY V G A.ASM % % -2\n%\nZ 40000 % % A.ASM\n"}},
       {"pub X=A.ASM 1 - -", "pub Y=A.ASM 65534 - -", "unk Z=- 65535 - - | -25536 - - A.ASM"}},
      {"a % line field reads 0, and a reference segment is looked up as it stands",
       {{"A.xrf", "X V G A.ASM % % %\n%\nY % % % A.ASM\n"}},
       {"pub X=A.ASM 0 - -", "unk Y=- 65535 - - | 0 - - A.ASM", "seg %"}},
      {"a line that is only a line break, in each section",
       {{"A.xrf", "\n"}, {"B.xrf", "%\n\r\n"}},
       {"pub =\"\" 0 \"\" -", "seg =- 65535 - -"}},
      {"empty-name reference when nothing defines the empty name",
       {{"A.xrf", "%\n\n"}},
       {"unk =- 65535 - - | 0 - - \"\""}},
      {"separator may carry text; a % line after it is a reference",
       {{"A.xrf", "%rest\tof line\x80\n%X 3 % % A.ASM\n"}},
       {"unk %X=- 65535 - - | 3 - - A.ASM"}},
      {"first line the separator: only references",
       {{"A.xrf", "%\nX 3 % % A.ASM\n"}},
       {"unk X=- 65535 - - | 3 - - A.ASM"}},
      {"no separator: definitions only", {{"A.xrf", "X V G A.ASM % % 1\n"}}, {"pub X=A.ASM 1 - -"}},
      {"a # on a later line is part of a name",
       {{"A.xrf", "X V G A.ASM % % 1\n#Y V G A.ASM % % 2\n"}},
       {"pub #Y=A.ASM 2 - -"}},
      {"final line without a line break is not used, in either section",
       {{"A.xrf", "X V G A.ASM % % 1\nY V G A.ASM % % 2"}, {"B.xrf", "%\nX 5 % % B.ASM\nX 6 % % B.ASM"}},
       {"pub X=A.ASM 1 - - | 5 - - B.ASM", "pub Y"}},
      {"final line without a break may hold anything, of any length",
       {{"A.xrf", "X V G A.ASM % % 1\n\t\x1a\x00\xff"s},
        {"B.xrf", "Y V G B.ASM % % 2\n" + std::string(3 * read_block, '\0')}},
       {"pub X=A.ASM 1 - -", "pub Y=B.ASM 2 - -"}},
      {"header alone, a lone unfinished header, and an empty file add nothing",
       {{"A.xrf", "#A.ASM\n"}, {"B.xrf", "#"}, {"C.xrf", ""}},
       {"pub #"}},
      {"a header word may hold any byte but white space and NUL",
       {{"A.xrf", "#M\xc4IN\x01.ASM\n%\nX 1 % %\n"}},
       {"unk X=- 65535 - - | 1 - - M\xc4IN\x01.ASM"}},
      {"CR LF line ends, runs of spaces, fewer fields than expected",
       {{"A.xrf", "  X   V  G A.ASM % %  4  \r\r\nY V G\r\n%\r\nX 6\r\n"}},
       {"pub X=A.ASM 4 - - | 6 \"\" - \"\"", "pub Y=\"\" 0 \"\" -"}},
      {"lines far longer than the read buffer come whole",
       {{"A.xrf", huge + " V G A.ASM % % 1\n%\n" + huge + " 2 % % A.ASM\n"}},
       {"pub " + huge + "=A.ASM 1 - - | 2 - - A.ASM"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    read_all(c.files);
    std::vector<want> wants;
    for (const std::string &w : c.wants) {
      size_t sp = w.find(' '), eq = w.find('=', sp + 1);
      if (eq == std::string::npos)
        wants.push_back({w.substr(0, sp), w.substr(sp + 1), std::nullopt});
      else
        wants.push_back({w.substr(0, sp), w.substr(sp + 1, eq - sp - 1), w.substr(eq + 1)});
    }
    expect(wants);
  }
}

TEST_F(xref, many_lines_across_read_blocks) {
  std::string defs, refs;
  constexpr int n = 60000; // about 3 MiB: lines straddle every block boundary
  for (int i = 0; i < n; i++) {
    std::string at = std::to_string(i % 3000);
    defs += "SYMBOL_" + std::to_string(i) + " V G SOURCE.ASM CODE % " + at + "\n";
    refs += "SYMBOL_" + std::to_string(i) + " " + std::to_string(i % 3000 * 10 + 1) + " CODE % SOURCE.ASM\r\n";
  }
  read_all({{"BIG.xrf", defs + "%\n" + refs}});
  ASSERT_EQ(static_cast<size_t>(n), st.publicsyms.count);
  for (int i : {0, 1, 17476, 34952, n - 1}) {
    SCOPED_TRACE(i);
    symrec *r = srch_table("SYMBOL_" + std::to_string(i), &st.publicsyms);
    ASSERT_NE(r, nullptr);
    std::string at = std::to_string(i % 3000);
    EXPECT_EQ(at + " CODE - | " + std::to_string(i % 3000 * 10 + 1) + " CODE - SOURCE.ASM",
              describe(r).substr(11));
  }
}

TEST_F(xref, bad_files) {
  struct {
    const char *what;
    std::string bytes;
  } rows[] = {
      {"tab in a definition", "X\tV G A.ASM % % 1\n"},
      {"tab in a reference", "%\nX 1 % %\tA.ASM\n"},
      {"more fields than expected", "X V G A.ASM % % 1 extra\n"},
      {"more reference fields than expected", "%\nX 1 % % A.ASM extra\n"},
      {"header leaves one field fewer", "#A.ASM\nX V G A.ASM % % 1\n"},
      {"header with no word", "#\n"},
      {"header with only blanks", "# \t\r\n"},
      {"NUL in a definition", std::string("X V G A.ASM % % 1\0\n", 19)},
      {"NUL in a reference", std::string("%\nX 1 % \0 A.ASM\n", 16)},
      {"NUL in the header", std::string("#A.ASM\0\n", 8)},
      {"NUL after the separator", std::string("%\0\n", 3)},
      {"byte of 128 or more in a field", "X V G A\xc4.ASM % % 1\n"},
      {"DEL is a field byte, but 255 is not", "X\x7f V G A.ASM % % 1\nY\xff V G A.ASM % % 1\n"},
      {"carriage return inside the line", "X V G A.ASM\r% % 1\n"},
      {"binary garbage", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\n\x03\0>\0\n", 16)},
      {"a DOS end-of-file mark on a line of its own", "X V G A.ASM % % 1\n\x1a\n"},
      // Refused once its line ends, not held whole until then.
      {"NULs past the buffer, then a line break", std::string(3 * read_block, '\0') + "\n"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    fresh();
    infile *f = module("BAD.xrf", r.bytes);
    EXPECT_EQ("ERROR: Bad Cross Ref File: BAD.xrf\n", fatal_stderr([this, f] { getxref(st, f); }));
  }
}

TEST_F(xref, unreadable_files_report_the_shown_name) {
  auto *missing = store_new<infile>(st);
  missing->name = "GONE.xrf";
  missing->path = makename(st, (dir.path / "gone.xrf").string());
  EXPECT_EQ("ERROR: Cannot open file GONE.xrf.\n", fatal_stderr([&] { getxref(st, missing); }));

  std::filesystem::create_directory(dir.path / "folder.xrf");
  auto *folder = store_new<infile>(st);
  folder->name = "FOLDER.xrf";
  folder->path = makename(st, (dir.path / "folder.xrf").string());
  EXPECT_EQ("ERROR: Cannot open file FOLDER.xrf.\n", fatal_stderr([&] { getxref(st, folder); }));

  // Put in the file's place after its name was resolved, a FIFO is refused, not waited on.
  ASSERT_EQ(0, mkfifo((dir.path / "fifo.xrf").c_str(), 0600));
  auto *fifo = store_new<infile>(st);
  fifo->name = "FIFO.xrf";
  fifo->path = makename(st, (dir.path / "fifo.xrf").string());
  EXPECT_EQ("ERROR: Cannot open file FIFO.xrf.\n", fatal_stderr([&] { getxref(st, fifo); }));
}

// The reader's line handler on its own: the header read from the first line decides the
// field counts of every later one.
TEST_F(xref, lines_fed_one_by_one) {
  infile *f = module("M.xrf", "");
  xref_state s(st, f);
  for (const char *line : {"#M.ASM\n", "X V G CODE % 4\n", "%\n", "X 5 CODE %\r\n"})
    xref_line(&s, line);
  EXPECT_EQ("M.ASM 4 CODE - | 5 CODE - M.ASM", describe(srch_table("X", &st.publicsyms)));
  EXPECT_EQ("ERROR: Bad Cross Ref File: M.xrf\n",
            fatal_stderr([&] { xref_line(&s, "X 5 CODE % M.ASM\n"); }));
  test::check_tables(st);
}

TEST(tokenize, splits_at_spaces_only) {
  struct {
    const char *what;
    std::string line;
    bool ok;
    std::vector<std::string> fields;
  } rows[] = {
      {"plain", "A B C\n", true, {"A", "B", "C"}},
      {"runs of spaces, leading and trailing", "  A   B C  \r\n", true, {"A", "B", "C"}},
      {"missing fields are empty", "A B\n", true, {"A", "B", ""}},
      {"only a line break", "\n", true, {"", "", ""}},
      {"trailing run of CRs and LFs", "A B C\r\r\n\n \r\n", true, {"A", "B", "C"}},
      {"all bytes 33..127 are field bytes", "!~ \x7f\" ~\n", true, {"!~", "\x7f\"", "~"}},
      {"no line break and too few fields", "A B", false, {}},
      {"no line break and all fields", "A B C", true, {"A", "B", "C"}},
      {"empty text", "", false, {}},
      {"one field too many", "A B C D\n", false, {}},
      {"tab", "A\tB C\n", false, {}},
      {"CR before the last field", "A B\rC\n", false, {}},
      {"form feed", "A B C\f\n", false, {}},
      {"byte 128", "A B \x80\n", false, {}},
      {"NUL", std::string("A B C\0\n", 7), false, {}},
      {"NUL where a field is missing", std::string("A B\0\n", 5), false, {}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    std::string_view got[3];
    ASSERT_EQ(r.ok, tokenize(r.line, 3, got));
    for (size_t i = 0; i < r.fields.size(); i++)
      EXPECT_EQ(r.fields[i], got[i]) << i;
  }
}

TEST(line_number, reads_sign_and_digits_and_wraps_to_16_bits) {
  struct {
    const char *text;
    uint16_t want;
  } rows[] = {
      {"0", 0},          {"12", 12},       {"+7", 7},           {"-1", 65535},
      {"-2", 65534},     {"65535", 65535}, {"65536", 0},        {"65537", 1},
      {"12abc", 12},     {"abc", 0},       {"", 0},             {"-", 0},
      {"%", 0},          {"+-5", 0},       {"-65536", 0},       {"-65537", 65535},
      {"0012", 12},      {"99999999999999999999", 65535}, // 10^20 is a multiple of 2^16
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.want, line_number(r.text));
  }
}

} // namespace
} // namespace telvo
