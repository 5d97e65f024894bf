// Report start and end, the global sections and the module sections, run in this process
// on tables built by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "output/output.h"
#include "report/report.h"
#include "tests/support/support.h"

namespace telvo {
namespace {

namespace fs = std::filesystem;

// Checks the two column helpers alone. append_left pads text with spaces on the right up to the
// width, and its last argument decides whether longer text is cut to the width or kept whole.
// append_number pads on the left.
TEST(fields, pad_and_cut_like_printf) {
  struct {
    const char *text;
    size_t width;
    bool cut;
    const char *want;
  } rows[] = {
      {"CODE", 8, true, "CODE    "},
      {"EXACTLY8", 8, true, "EXACTLY8"},
      {"LONGER_THAN_8", 8, true, "LONGER_T"},
      {"LONGER_THAN_8", 8, false, "LONGER_THAN_8"},
      {"", 3, false, "   "},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.text);
    // Starting from "|" shows that append_left adds to what the string already holds instead of
    // replacing it.
    std::string out = "|";
    append_left(out, r.text, r.width, r.cut);
    EXPECT_EQ(std::string("|") + r.want, out);
  }
  // Numbers have no cut flag: 123456 in a field of 5 keeps all six digits, so a value that is too
  // big widens its column rather than losing digits.
  struct {
    unsigned value;
    const char *want;
  } numbers[] = {{0, "    0"}, {65535, "65535"}, {123456, "123456"}};
  for (const auto &n : numbers) {
    SCOPED_TRACE(n.want);
    std::string out;
    append_number(out, n.value, 5);
    EXPECT_EQ(n.want, out);
  }
}

// The two module records that build_store makes in the store and links, main before empty.
struct fixture {
  infile *main;
  infile *empty;
};

// The tables of a module MAIN.xrf (segments CODE and DATA, a public PROC START, a public
// COUNT, a local PROC DELAY and a local LOOP1) and an empty module EMPTY.xrf.
fixture build_store(store &st) {
  const char *main_asm = refname(st, "MAIN.ASM");
  auto ref = [&st](symrec *to, int16_t line, symrec *seg, symrec *proc, const char *file) {
    add_ref(st, to, ref_context(st, seg, proc, file), line);
  };
  symrec *code = add_table(st, "CODE", &st.segsyms);
  code->line = 3;
  set_home(st, code, nullptr, nullptr, main_asm);
  symrec *data = add_table(st, "DATA", &st.segsyms);
  data->set_addr(0x1a);
  symrec *start = add_table(st, "START", &st.publicprocs);
  start->set_addr(0x123);
  start->line = 10;
  set_home(st, start, code, nullptr, main_asm);
  symrec *count = add_table(st, "COUNT", &st.publicsyms);
  count->set_addr(0x400);
  count->line = 5;
  set_home(st, count, data, nullptr, refname(st, "DEFS.INC"));
  ref(count, 16, code, nullptr, main_asm);

  fixture s;
  s.main = store_new<infile>(st);
  s.empty = store_new<infile>(st);
  s.main->name = "MAIN.xrf";
  s.empty->name = "EMPTY.xrf";
  s.main->next = s.empty;
  st.infiles = s.main;
  for (infile *f : {s.main, s.empty}) {
    init_table(&f->procs);
    init_table(&f->locals);
  }
  symrec *delay = add_table(st, "DELAY", &s.main->procs);
  delay->line = 20;
  set_home(st, delay, code, nullptr, main_asm);
  ref(delay, 14, code, start, main_asm);
  symrec *loop1 = add_table(st, "LOOP1", &s.main->locals);
  loop1->line = 12;
  set_home(st, loop1, code, start, main_asm);
  ref(loop1, 15, code, start, main_asm);
  group_refs(st);
  return s;
}

// Settings for a quiet report at path.
settings report_at(const std::string &path, outputs &outs) {
  settings cfg;
  cfg.quiet = true;
  cfg.rptname = path;
  cfg.outs = &outs;
  return cfg;
}

// The page header at the default width 79 with both legends empty. The 18 spaces are right for
// one-digit page numbers only, since the gap loses a space at page 10, and the date matches only
// when SOURCE_DATE_EPOCH is 0.
std::string header(unsigned page) {
  return "\f\r\nTELVO Cross Reference Report" + std::string(18, ' ') +
         "Thu Jan 01 00:00:00 1970    Page " + std::to_string(page) + "\r\n \r\n\r\n\r\n\r\n\r\n";
}

TEST(report, every_section_of_a_small_store) {
  store st;
  build_store(st);
  outputs outs;
  report_writer w; // goes before the store it may be sorting, and the outputs
  test::scratch_dir dir;
  std::string path = (dir.path / "out.rpt").string();
  setenv("SOURCE_DATE_EPOCH", "0", 1);
  settings cfg = report_at(path, outs);
  cfg.quiet = true;
  w.start_report(cfg);
  w.report_segs(cfg, st);
  w.report_pubprocs(cfg, st);
  w.report_publics(cfg, st);
  w.report_mlocals(cfg, st);
  w.end_report();
  outs.commit_outputs();

  const char *lines[] = {
      "-------------------",
      "SEGMENT INFORMATION",
      "-------------------",
      "",
      "    Segment Name      Address",
      "--------------------  --------",
      "CODE                      0000",
      "DATA                      001a",
      "@2",
      "-----------------------",
      "GLOBAL PROC INFORMATION",
      "-----------------------",
      "",
      "     PROC Name          Addr    Home filename   Line   Home Segment",
      "--------------------  --------  --------------  ----- --------------",
      "",
      "START                     0123  MAIN.ASM           10  CODE           ",
      "@3",
      "-------------------------",
      "PUBLIC SYMBOL INFORMATION",
      "-------------------------",
      "",
      "    Symbol Name         Addr        Segment        Defined In    Line",
      "--------------------  --------  ---------------  --------------  -----",
      "",
      "COUNT                     0400  DATA             DEFS.INC            5",
      "           -refs- (SEG=CODE, FILE=MAIN.ASM) 16",
      "@4",
      "------------------------------------",
      "PROC SYMBOL REPORT FOR FILE MAIN.xrf",
      "------------------------------------",
      "",
      "     PROC Name        Line   Home Filename   Home Segment",
      "--------------------  -----  --------------  --------------",
      "",
      "DELAY                    20  MAIN.ASM        CODE          ",
      "           -refs- (SEG=CODE, PROC=START, FILE=MAIN.ASM) 14",
      "",
      "",
      "--------------------------------------",
      "LOCAL SYMBOL REPORT FOR FILE MAIN.xrf ",
      "--------------------------------------",
      "",
      "    Symbol Name       Line   Home Segment      Home PROC",
      "--------------------  -----  --------------  --------------",
      "",
      "LOOP1                    12  CODE            START         ",
      "           -refs- (SEG=CODE, PROC=START, FILE=MAIN.ASM) 15",
      "",
      "",
      "-------------------------------------",
      "PROC SYMBOL REPORT FOR FILE EMPTY.xrf",
      "-------------------------------------",
      "",
      "No Local PROCs    ",
      "",
      "",
      "---------------------------------------",
      "LOCAL SYMBOL REPORT FOR FILE EMPTY.xrf ",
      "---------------------------------------",
      "",
      "No Local Symbols. ",
      "",
      "",
  };
  std::string want = header(1);
  for (const char *l : lines)
    want += l[0] == '@' ? header(static_cast<unsigned>(std::atoi(l + 1))) : std::string(l) + "\r\n";
  EXPECT_EQ(want, test::read_file(path));
}

TEST(report, open_failure_leaves_nothing) {
  store st;
  build_store(st);
  outputs outs;
  report_writer w; // goes before the store it may be sorting, and the outputs
  test::scratch_dir dir;
  std::string path = (dir.path / "no" / "such" / "out.rpt").string();
  EXPECT_EQ("ERROR: Cannot Open Report File, " + path + "\n",
            test::fatal_stderr([&] { w.start_report(report_at(path, outs)); }));
  w.abandon_report();
}

// Until it is complete the report is a temporary file beside it: abandoned, it leaves the
// folder as it was, an earlier report included.
TEST(report, abandoned_report_leaves_the_old_one) {
  store st;
  build_store(st);
  outputs outs;
  report_writer w; // goes before the store it may be sorting, and the outputs
  for (bool old : {false, true}) {
    SCOPED_TRACE(old);
    test::scratch_dir dir;
    std::string path = (dir.path / "out.rpt").string();
    if (old)
      dir.write("out.rpt", "old report");
    settings cfg = report_at(path, outs);
    w.start_report(cfg);
    w.report_segs(cfg, st);
    // The temporary report and the lock that runs of this report take turns at.
    EXPECT_EQ(old ? 3 : 2, std::distance(fs::directory_iterator(dir.path), {}));
    w.abandon_report();
    outs.abandon_outputs();
    EXPECT_EQ(old, fs::exists(path));
    EXPECT_EQ(old ? 1 : 0, std::distance(fs::directory_iterator(dir.path), {}));
    if (old) {
      EXPECT_EQ("old report", dir.read("out.rpt"));
    }
    w.abandon_report(); // nothing left to do
  }
}

TEST(report, backslashes_are_directory_separators) {
  store st;
  build_store(st);
  outputs outs;
  report_writer w; // goes before the store it may be sorting, and the outputs
  test::scratch_dir dir;
  fs::create_directories(dir.path / "sub");
  fs::path old = fs::current_path();
  fs::current_path(dir.path);
  w.start_report(report_at("sub\\out.rpt", outs));
  w.end_report();
  outs.commit_outputs();
  fs::current_path(old);
  EXPECT_TRUE(fs::exists(dir.path / "sub" / "out.rpt"));
  EXPECT_TRUE(fs::is_empty(dir.path / "sub" / "out.rpt"));
}

TEST(report, write_error_ends_the_run) {
  // The formatter alone on a device that refuses every write: the failure surfaces as the
  // report's fatal error instead of passing unnoticed.
  settings cfg;
  cfg.rptname = "out.rpt";
  FILE *fp = std::fopen("/dev/full", "wb");
  ASSERT_NE(fp, nullptr);
  report_writer w;
  w.initprint(fp, cfg);
  EXPECT_EQ("ERROR: Cannot Write Report File, out.rpt\n", test::fatal_stderr([&] {
              for (int i = 0; i < 100000; i++)
                w.printline("a line that fills the stream buffer before long");
            }));
  std::fclose(fp);
}

// A list is cut into parts for the workers: the parts together are the list's lines,
// each cut inside a reference list lies at a group's start, and no part is much bigger
// than asked (the first ones smaller), whether its size comes from entries without
// references, from one symbol's many groups or from a single long group.
TEST(cut_parts, parts_join_into_the_whole_list_and_cut_only_between_groups) {
  store st;
  const char *files[] = {refname(st, "A.ASM"), refname(st, "B.ASM")};
  std::vector<symrec *> syms;
  for (int i = 0; i < 3 * static_cast<int>(part_refs); i++)
    syms.push_back(add_table(st, "N" + std::to_string(100000 + i), &st.publicsyms));
  symrec *busy = add_table(st, "BUSY", &st.publicsyms), *one = add_table(st, "ONE", &st.publicsyms);
  for (int i = 0; i < 5 * static_cast<int>(part_refs); i++) {
    // Groups of one to three references, then a single group far longer than a part.
    const char *file = files[(i / (1 + i % 3)) % 2];
    add_ref(st, busy, ref_context(st, nullptr, nullptr, file), static_cast<int16_t>(i % 30000));
    add_ref(st, one, ref_context(st, nullptr, nullptr, files[0]), 7);
  }
  add_ref(st, syms[5], ref_context(st, nullptr, nullptr, files[1]), 9);
  group_refs(st);
  rec_list a = sort_table(&st.publicsyms, compnames);
  size_t n = st.publicsyms.live;
  for (bool norefs : {false, true}) {
    SCOPED_TRACE(norefs);
    settings cfg;
    cfg.norefs = norefs;
    auto entry = [](std::string &out, const settings &, const symrec *r) { out.append(name_of(r)); };
    text_lines whole, joined;
    format_part(whole, cfg, st, a, {0, no_ref}, {n, no_ref}, entry);
    std::vector<size_t> sizes;
    std::vector<entry_cursor> cuts = cut_parts(cfg, st, a, n, &sizes);
    ASSERT_EQ(cuts.size(), sizes.size() + 1);
    EXPECT_GT(cuts.size(), 4u);
    for (size_t k = 0; k + 1 < cuts.size(); k++) {
      const entry_cursor &c = cuts[k + 1];
      if (c.ref != no_ref) {
        EXPECT_FALSE(norefs);
        EXPECT_NE(st.refs.ctx[c.ref], st.refs.ctx[c.ref - 1]) << "cut inside a group";
      }
      bool holds_one = false; // its one group cannot be cut
      for (size_t e = cuts[k].e; e <= c.e && e < n; e++)
        holds_one = holds_one || a[e] == one;
      if (!holds_one) {
        // The first parts are smaller, so that printing begins early.
        size_t limit = std::min(part_refs, first_part_refs << std::min<size_t>(k, 16));
        EXPECT_LE(sizes[k], limit + 3) << "part " << k;
      }
      size_t before = joined.ends.size();
      format_part(joined, cfg, st, a, cuts[k], c, entry);
      EXPECT_GT(joined.ends.size(), before) << "empty part " << k;
    }
    EXPECT_EQ(whole.text, joined.text);
    EXPECT_EQ(whole.ends, joined.ends);
  }
}

} // namespace
} // namespace telvo
