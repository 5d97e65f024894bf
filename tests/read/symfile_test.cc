// The linker symbol file reader: which records get which address, the two layouts, and
// the scanning of words and hexadecimal numbers.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "read/read.h"
#include "tests/support/support.h"

namespace telvo {
namespace {

using test::fatal_stderr;
using test::scratch_dir;
using namespace std::string_literals;

class symfile_reader : public test::store_fixture {
protected:
  // Stored on disk in lower case and shown in upper case, as the command parser leaves it.
  infile *node(const std::string &shown, const std::string &disk) {
    auto *f = store_new<infile>(st);
    f->name = makename(st, shown);
    f->path = makename(st, (dir.path / disk).string());
    return f;
  }
  infile *module(const std::string &bytes) {
    dir.write("main.xrf", bytes);
    infile *f = node("MAIN.xrf", "main.xrf");
    f->next = st.infiles;
    st.infiles = f;
    getxref(st, f);
    return f;
  }
  void read_syms(const std::string &bytes) {
    dir.write("prog.sym", bytes);
    getsyms(st, node("PROG.sym", "prog.sym"));
    test::check_tables(st);
  }

  scratch_dir dir;
};

const char example_xref[] = "CODE S S MAIN.ASM % % 3\n"
                            "START P G MAIN.ASM CODE % 10\n"
                            "LOOP1 L M MAIN.ASM CODE START 12\n"
                            "DELAY P M MAIN.ASM CODE % 20\n"
                            "COUNT V G DEFS.INC DATA % 5\n"
                            "%\n"
                            "EXTFN 17 CODE START MAIN.ASM\n";

TEST_F(symfile_reader, worked_example) {
  module(example_xref);
  srch_table("CODE", &st.segsyms)->set_addr(77); // so that "gets 0" is seen to be written
  read_syms("CODE 0\nSTART 123\nCOUNT 400\nNOSUCH 900\n");
  EXPECT_EQ(0u, srch_table("CODE", &st.segsyms)->addr());
  EXPECT_EQ(0x123u, srch_table("START", &st.publicprocs)->addr());
  EXPECT_EQ(0x400u, srch_table("COUNT", &st.publicsyms)->addr());
  EXPECT_EQ(0u, srch_table("DATA", &st.segsyms)->addr());
  for (symtab *t : {&st.segsyms, &st.publicsyms, &st.publicprocs, &st.unknowns})
    EXPECT_EQ(nullptr, srch_table("NOSUCH", t));
}

// The module defines A public, a segment and a public PROC under the same name B, a
// segment and a public PROC named C, locals L and M, and leaves U in st.unknowns.
const char tables_xref[] = "A V G M.ASM % % 1\n"
                           "B V G M.ASM % % 2\nB S G M.ASM % % 3\nB P G M.ASM % % 4\n"
                           "C S G M.ASM % % 5\nC P G M.ASM % % 6\n"
                           "L V M M.ASM % % 7\nM P M M.ASM % % 8\n"
                           "%\nU 9 % % M.ASM\n";

struct addr_case {
  const char *what;
  std::string bytes;
  // table:name=address, with table pub, seg, pproc, loc, proc or unk
  std::vector<std::string> wants;
};

TEST_F(symfile_reader, addresses) {
  const std::string huge(2 * read_block + 5, 'H');
  // Lines are looked up some way behind the reading: far more lines than that, with a
  // name listed again far apart, must still come out as if read one by one.
  std::string many = "A 1\nB 2\n";
  for (int i = 0; i < 100; i++)
    many += i % 2 ? "U " + std::to_string(i) + "\n" : "C " + std::to_string(i) + "\n";
  many += "A 3\n";
  // Lines far into a big file are read by other threads than the first ones; the layout
  // must still turn at the one line where reading them one by one turns it. "XG\tA\t\t\t\tN"
  // names XG as a plain line and A (at N) as a tagged one; the last such line has N 9999.
  std::string plain_run, dual_run;
  for (int i = 0; i < 40000; i++) {
    plain_run += "B 2\n";
    dual_run += "XG\tA\t\t\t\t" + std::to_string(i % 10000) + "\n";
  }
  const addr_case cases[] = {
      {"empty file", "", {"pub:A=0", "seg:C=0", "pproc:C=0"}},
      {"first of st.publicsyms, st.segsyms, st.publicprocs wins",
       "B 10\nC 20\n", {"pub:B=10", "seg:B=0", "pproc:B=0", "seg:C=20", "pproc:C=0"}},
      {"listed twice: the later line wins", "A 1\nA 2\n", {"pub:A=2"}},
      {"module locals and st.unknowns get none", "L 5\nM 6\nU 7\n", {"loc:L=0", "proc:M=0", "unk:U=0"}},
      {"final line without a line break is not read", "A 5\nB 6", {"pub:A=5", "pub:B=0"}},
      {"final line may hold anything", "A 5\n  \t\0\x1a"s, {"pub:A=5"}},
      {"final line may be megabytes with a NUL", "A 5\n" + std::string(3 << 20, '\0'),
       {"pub:A=5"}},
      {"tabs and CR LF are not spaces", "A\t\t1F \r\nB\v2\f\r\n", {"pub:A=1f", "pub:B=2"}},
      {"leading white space and words after the address",
       "\tA 7\tand\nB 8x\n", {"pub:A=7", "pub:B=8"}},
      {"0x prefix, sign and wrapping",
       "A 0x1f\nB -1\nC 123456789\n", {"pub:A=1f", "pub:B=ffffffff", "seg:C=23456789"}},
      {"a bare 0x reads 0", "A 0x\nB +0XZ\n", {"pub:A=0", "pub:B=0"}},
      {"bytes of 128 and more are name bytes", "\xc4\x01 5\nA 6\n", {"pub:A=6"}},
      {"tagged layout from the first line on",
       "XG    A 5\n SS   C 6\nYYYY B 4\n", {"pub:A=5", "seg:C=6", "pub:B=4"}},
      {"switch to tagged at the first non-plain line, plain before it",
       "A 1\nXS    C 0x2\nXG    B 3\n", {"pub:A=1", "seg:C=2", "pub:B=3"}},
      {"tagged: the address is sought at 6 + the name's length",
       "XG      C 9\nXG  B 77\nXYZXYZ A 4123\n", {"seg:C=c", "pub:B=7", "pub:A=a"}},
      {"long names come whole", "A 1\nXG    " + huge + " 2\n", {"pub:A=1"}},
      {"many lines", many, {"pub:A=3", "pub:B=2", "seg:C=98", "unk:U=0"}},
      {"a switch far into the file: every later line is tagged",
       plain_run + "XS    C 7\n" + dual_run, {"pub:B=2", "seg:C=7", "pub:A=9999"}},
      {"no switch: far into the file a line is still plain", plain_run + dual_run,
       {"pub:B=2", "pub:A=0"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    infile *m = module(tables_xref);
    read_syms(c.bytes);
    for (const std::string &w : c.wants) {
      SCOPED_TRACE(w);
      size_t colon = w.find(':'), eq = w.find('=');
      std::string t = w.substr(0, colon), name = w.substr(colon + 1, eq - colon - 1);
      const symtab *table = t == "pub"   ? &st.publicsyms
                            : t == "seg" ? &st.segsyms
                            : t == "pproc" ? &st.publicprocs
                            : t == "loc"   ? &m->locals
                            : t == "proc"  ? &m->procs
                                           : &st.unknowns;
      symrec *r = srch_table(name, table);
      ASSERT_NE(r, nullptr);
      // A module's own records have no room for an address: they are only looked for.
      if (table->index) {
        EXPECT_EQ(std::stoul(w.substr(eq + 1), nullptr, 16), r->addr());
      }
    }
  }
}

TEST_F(symfile_reader, bad_lines) {
  std::string megabytes; // good lines, read in more than one go
  while (megabytes.size() < 9 * 1024 * 1024)
    megabytes += "XG    A 1 " + std::string(200, 'x') + "\n";
  // Far after a switch, in a slice that another thread read as starting plain, a line
  // that is good only as a plain line; the lines around it are good either way.
  std::string plain_run, dual_run;
  for (int i = 0; i < 40000; i++) {
    plain_run += "B 2\n";
    dual_run += "XG\tA\t\t\t\t1\n";
  }
  struct {
    const char *what;
    std::string bytes;
  } rows[] = {
      {"two spaces switch to tagged, where COUNT is no tag", "COUNT  400\n"},
      {"a trailing space is a second space", "A 1 \n"},
      {"after the switch a plain line is bad", "XG    A 1\nA 2\n"},
      {"a line that is only a line break, plain", "\n"},
      {"a line that is only a line break, tagged", "XG    A 1\n\r\n"},
      {"a one-character tag", "G A 1\n"},
      {"a tag whose second character is not G, S or Y", "XZ    A 1\n"},
      {"no name after the tag", "XG\n"},
      {"no address after the name", "XG    A\n"},
      {"the address index past the line's end", "XG A 1\n"},
      {"no hex digit at the address index", "XG    A  Z\n"},
      {"a name and no address is no plain line", "A\nXG    A 1\n"},
      {"a sign alone is no number", "XG    A -\n"},
      {"NUL in a plain line", "A 1\0\n"s},
      {"NUL in a tagged line", "XG    A\0 1\n"s},
      {"binary garbage", "\x7f" "ELF\x02\x01\x01\0\0\0\n\x03\0>\0\n"s},
      {"a bad line after megabytes of good ones", megabytes + "XG\n" + megabytes},
      {"megabytes with a NUL, then a line break", "A 5\n" + std::string(3 << 20, '\0') + "\n"},
      {"far after a switch a plain line is bad",
       plain_run + "XS    C 7\n" + dual_run + "B 2\n" + dual_run},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    fresh();
    module(tables_xref);
    dir.write("bad.sym", r.bytes);
    infile *f = node("BAD.sym", "bad.sym");
    EXPECT_EQ("ERROR: Bad Symbol File: BAD.sym\n", fatal_stderr([this, f] { getsyms(st, f); }));
  }
}

TEST_F(symfile_reader, unreadable_files_report_the_shown_name) {
  infile *missing = node("GONE.sym", "gone.sym");
  EXPECT_EQ("ERROR: Can't open input file 'GONE.sym'\n\n", fatal_stderr([&] { getsyms(st, missing); }));
  std::filesystem::create_directory(dir.path / "folder.sym");
  infile *folder = node("FOLDER.sym", "folder.sym");
  EXPECT_EQ("ERROR: Can't open input file 'FOLDER.sym'\n\n",
            fatal_stderr([&] { getsyms(st, folder); }));
}

TEST(two_spaces, counts_spaces_anywhere_in_the_line) {
  struct {
    const char *line;
    bool want;
  } rows[] = {
      {"", false},          {"A 1\r\n", false},   {"A\t\t1\r\n", false}, {"A 1 \n", true},
      {"  ", true},         {"A  1", true},       {" A 1", true},        {"A\n \n \n", true},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(r.want, two_spaces(r.line));
  }
}

TEST(scan_hex, reads_as_percent_lx_does) {
  struct {
    const char *text;
    std::optional<uint32_t> want;
    size_t stop; // where scanning ends when a number was read
  } rows[] = {
      {"1f", 0x1f, 2},
      {" \t\r\n\v\f1F", 0x1f, 8},
      {"0x1A", 0x1a, 4},
      {"0X1a g", 0x1a, 4},
      {"0x", 0, 2},
      {"0xg", 0, 2},
      {"-0x", 0, 3},
      {"+5", 5, 2},
      {"-1", 0xffffffff, 2},
      {"-0x10", 0xfffffff0, 5},
      {"100000000", 0, 9},
      {"123456789abcdef0", 0x9abcdef0, 16},
      {"12G", 0x12, 2},
      {"", std::nullopt, 0},
      {"  ", std::nullopt, 0},
      {"g", std::nullopt, 0},
      {"x5", std::nullopt, 0},
      {"-", std::nullopt, 0},
      {"- 5", std::nullopt, 0},
      {"+-5", std::nullopt, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.text);
    size_t pos = 0;
    uint32_t got = 12345;
    ASSERT_EQ(r.want.has_value(), scan_hex(r.text, &pos, &got));
    if (r.want) {
      EXPECT_EQ(*r.want, got);
      EXPECT_EQ(r.stop, pos);
    }
  }
}

TEST(scan_word, skips_c_white_space_and_takes_the_rest) {
  struct {
    std::string text;
    std::optional<std::string> want;
  } rows[] = {
      {"START 123", "START"},
      {" \t\r\n\v\fA\x01\xff\x7f B", "A\x01\xff\x7f"},
      {"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.text);
    size_t pos = 0;
    std::string_view got;
    ASSERT_EQ(r.want.has_value(), scan_word(r.text, &pos, &got));
    if (r.want) {
      EXPECT_EQ(*r.want, got);
    }
  }
}

} // namespace
} // namespace telvo
