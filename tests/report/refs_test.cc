// Reference lists: order, grouping, legends, the line-length rule and -NOREFS.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "app/app.h"
#include "report/report.h"
#include "tests/support/support.h"

namespace telvo {
namespace {

struct ref_spec {
  int16_t line;
  symrec *seg;
  symrec *proc;
  const char *file;
};

// The lines print_refs writes for a symbol with these references, logged in reading order,
// unfolded (a width that reads as negative never folds) and without page headers (page
// length 0).
std::vector<std::string> printed(const std::vector<ref_spec> &in_reading_order,
                                 bool no_refs = false) {
  store st;
  symrec *sym = make_record(st, "S", false);
  for (const auto &s : in_reading_order)
    add_ref(st, sym, ref_context(st, s.seg, s.proc, s.file), s.line);
  group_refs(st);
  settings cfg;
  cfg.norefs = no_refs;
  cfg.pagewidth = 65535;
  cfg.pagelength = 0;
  test::scratch_dir dir;
  std::string path = (dir.path / "r.rpt").string();
  FILE *fp = std::fopen(path.c_str(), "wb");
  report_writer w;
  w.initprint(fp, cfg);
  w.print_refs(cfg, st, sym);
  w.flushprint();
  std::fclose(fp);
  std::string bytes = test::read_file(path);
  std::vector<std::string> lines;
  for (size_t at = 0; at < bytes.size();) {
    size_t end = bytes.find("\r\n", at);
    EXPECT_NE(end, std::string::npos);
    if (end == std::string::npos)
      break;
    lines.push_back(bytes.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// Segments and PROCs for the legends: records of a store of their own, which every case
// may share, since only the records' names are read.
symrec &make_sym(const char *name) {
  static store names;
  return *make_record(names, name);
}

const std::string first = "           -refs- ";
const std::string later(18, ' ');

TEST(print_refs, groups_by_segment_proc_and_file) {
  symrec &code = make_sym("CODE"), &data = make_sym("DATA");
  symrec &start = make_sym("START"), &other = make_sym("OTHER");
  // Equal texts in different storage are different files: only the interned pointer counts.
  static const char main_asm[] = "MAIN.ASM", main_copy[] = "MAIN.ASM", defs[] = "DEFS.INC";
  struct {
    const char *what;
    std::vector<ref_spec> refs;
    std::vector<std::string> want;
  } rows[] = {
      {"none", {}, {}},
      {"outside then inside a PROC",
       {{3, &code, nullptr, main_asm},
        {7, &code, nullptr, main_asm},
        {9, &code, nullptr, main_asm},
        {15, &code, &start, main_asm},
        {16, &code, &start, main_asm}},
       {first + "(SEG=CODE, FILE=MAIN.ASM) 3 7 9",
        later + "(SEG=CODE, PROC=START, FILE=MAIN.ASM) 15 16"}},
      {"alternating PROCs: one line per run",
       {{1, &code, &start, main_asm},
        {2, &code, &other, main_asm},
        {3, &code, &other, main_asm},
        {4, &code, &start, main_asm}},
       {first + "(SEG=CODE, PROC=START, FILE=MAIN.ASM) 1",
        later + "(SEG=CODE, PROC=OTHER, FILE=MAIN.ASM) 2 3",
        later + "(SEG=CODE, PROC=START, FILE=MAIN.ASM) 4"}},
      {"segment, file and identity",
       {{1, &code, nullptr, main_asm},
        {2, &data, nullptr, main_asm},
        {3, &data, nullptr, defs},
        {4, &data, nullptr, main_copy}},
       {first + "(SEG=CODE, FILE=MAIN.ASM) 1", later + "(SEG=DATA, FILE=MAIN.ASM) 2",
        later + "(SEG=DATA, FILE=DEFS.INC) 3", later + "(SEG=DATA, FILE=MAIN.ASM) 4"}},
      {"absent segment and file, signed lines",
       {{-1, nullptr, nullptr, nullptr},
        {-32768, nullptr, nullptr, nullptr},
        {32767, nullptr, &start, nullptr},
        {0, nullptr, &start, nullptr}},
       {first + "(SEG=None, FILE=None) -1 -32768",
        later + "(SEG=None, PROC=START, FILE=None) 32767 0"}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.want, printed(r.refs));
  }
}

TEST(print_refs, norefs_prints_nothing) {
  symrec &code = make_sym("CODE");
  EXPECT_TRUE(printed({{1, &code, nullptr, "A"}}, true).empty());
}

TEST(print_refs, long_groups_break_after_1014_characters) {
  symrec &s = make_sym("S");
  static const char file[] = "F";
  // Prefix and legend "(SEG=S, FILE=F)" take 33 characters; " 10" and 489 times " 1"
  // bring the line to exactly 1014, which still takes one more number.
  std::vector<ref_spec> refs = {{10, &s, nullptr, file}};
  for (int i = 0; i < 489; i++)
    refs.push_back({1, &s, nullptr, file});
  refs.push_back({22222, &s, nullptr, file}); // 1020: the next number starts a line
  refs.push_back({3, &s, nullptr, file});
  auto lines = printed(refs);
  ASSERT_EQ(2u, lines.size());
  std::string ones;
  for (int i = 0; i < 489; i++)
    ones += " 1";
  EXPECT_EQ(first + "(SEG=S, FILE=F) 10" + ones + " 22222", lines[0]);
  EXPECT_EQ(1020u, lines[0].size());
  EXPECT_EQ(later + "(SEG=S, FILE=F) 3", lines[1]);
}

TEST(print_refs, many_references_keep_order_and_bound_every_line) {
  symrec &s = make_sym("SEGMENT_WITH_A_LONG_NAME");
  symrec &p = make_sym("PROC");
  static const char file[] = "SOME/FILE.ASM";
  std::vector<ref_spec> refs;
  std::string want_numbers;
  for (int i = 0; i < 5000; i++) {
    auto line = static_cast<int16_t>(i * 7919 - 20000);
    refs.push_back({line, &s, i < 2500 ? nullptr : &p, file});
    want_numbers += " " + std::to_string(line);
  }
  auto lines = printed(refs);
  std::string got_numbers;
  for (size_t i = 0; i < lines.size(); i++) {
    SCOPED_TRACE(i);
    const std::string &l = lines[i];
    EXPECT_EQ(i == 0 ? first : later, l.substr(0, 18));
    size_t legend_end = l.find(')');
    got_numbers += l.substr(legend_end + 1);
    size_t last_number = l.rfind(' ');
    auto legend_of = [](const std::string &x) { return x.substr(18, x.find(')') - 17); };
    bool group_ends = i + 1 == lines.size() || legend_of(lines[i + 1]) != legend_of(l);
    EXPECT_LE(last_number, 1014u); // the line before its last number
    if (!group_ends) {
      EXPECT_GT(l.size(), 1014u); // ended only once it had grown past the limit
    }
  }
  EXPECT_EQ(want_numbers, got_numbers);
}

TEST(print_refs, a_legend_longer_than_the_limit_takes_one_number_a_line) {
  std::string long_name(1100, 'N');
  symrec &s = make_sym(long_name.c_str());
  auto lines = printed({{1, &s, nullptr, "F"}, {2, &s, nullptr, "F"}});
  std::string legend = "(SEG=" + long_name + ", FILE=F)";
  EXPECT_EQ((std::vector<std::string>{first + legend + " 1", later + legend + " 2"}), lines);
}

} // namespace
} // namespace telvo
