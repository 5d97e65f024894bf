// The page formatter, run in this process into a scratch file and compared byte for byte.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "app/app.h"
#include "report/report.h"
#include "tests/support/support.h"

namespace telvo {
namespace {

const std::string title = "TELVO Cross Reference Report";
const std::string stamp0 = "Thu Jan 01 00:00:00 1970";

// A report written straight through the formatter, with the date fixed at the epoch.
std::string format_report(uint16_t width, uint16_t length,
                          const std::function<void(report_writer &)> &body,
                          const char *epoch = "0") {
  settings cfg;
  cfg.pagewidth = width;
  cfg.pagelength = length;
  report_writer w;
  setenv("SOURCE_DATE_EPOCH", epoch, 1);
  test::scratch_dir dir;
  std::string path = (dir.path / "r.rpt").string();
  FILE *fp = std::fopen(path.c_str(), "wb");
  w.initprint(fp, cfg);
  body(w);
  w.flushprint();
  std::fclose(fp);
  setenv("SOURCE_DATE_EPOCH", "0", 1);
  return test::read_file(path);
}

// The header of page n at the default width 79: 19 spaces less one per page digit.
std::string header79(unsigned n, const std::string &l1 = "", const std::string &l2 = "") {
  std::string page = "    Page " + std::to_string(n);
  return "\f\r\n" + title + std::string(19 - std::to_string(n).size(), ' ') + stamp0 + page +
         "\r\n \r\n\r\n\r\n" + l1 + "\r\n" + l2 + "\r\n";
}

TEST(find_break, positions) {
  struct {
    int16_t limit;
    const char *text;
    long want;
  } rows[] = {
      {5, "abcde", -1},    // fits exactly
      {5, "abcdef", -1},   // no space at all
      {5, "a cd fg", 4},   // highest space at or under the limit
      {5, "abcde f", 5},   // the limit itself is examined
      {5, "a cdefg h", 1}, // position 1 is the lowest examined
      {5, " bcdefg", -1},  // position 0 never breaks
      {0, "a b", -1},      // no limit left
      {-3, "a b", -1},     // a negative limit never breaks
      {-1, "", -1},        {1, "a b", 1},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.want, find_break(r.limit, r.text));
  }
}

TEST(printline, folds_at_the_page_width) {
  std::string x71(71, 'x'), x79(79, 'x');
  struct {
    const char *what;
    uint16_t width;
    std::string text;
    std::string want;
  } rows[] = {
      {"exactly the width", 79, std::string(39, 'a') + " " + std::string(39, 'b'),
       std::string(39, 'a') + " " + std::string(39, 'b') + "\r\n"},
      {"one over, space at width-8", 79, x71 + " " + std::string(8, 'y'),
       x71 + "\r\n\t\t\t " + std::string(8, 'y') + "\r\n"},
      {"no space: whole", 79, std::string(200, 'z'), std::string(200, 'z') + "\r\n"},
      {"space only at 0", 79, " " + std::string(100, 'z'), " " + std::string(100, 'z') + "\r\n"},
      {"continuations of 47", 79,
       x71 + " " + std::string(46, 'a') + " " + std::string(46, 'b') + " c",
       x71 + "\r\n\t\t\t " + std::string(46, 'a') + "\r\n\t\t\t " + std::string(46, 'b') +
           "\r\n\t\t\t c\r\n"},
      {"continuation without a space goes whole", 79, x71 + " " + std::string(100, 'q'),
       x71 + "\r\n\t\t\t " + std::string(100, 'q') + "\r\n"},
      {"width 8: never folded", 8, "a b c d e f g h i j", "a b c d e f g h i j\r\n"},
      {"width 9: one continuation", 9, "a b c d e f g h i j", "a\r\n\t\t\t b c d e f g h i j\r\n"},
      {"width 32: one continuation", 32,
       std::string(20, 'a') + " " + std::string(20, 'b') + " " + std::string(20, 'c'),
       std::string(20, 'a') + "\r\n\t\t\t " + std::string(20, 'b') + " " + std::string(20, 'c') +
           "\r\n"},
      {"width 34: continuation limit 2", 34, std::string(26, 'a') + " b c " + std::string(20, 'g'),
       std::string(26, 'a') + "\r\n\t\t\t b\r\n\t\t\t c\r\n\t\t\t " + std::string(20, 'g') +
           "\r\n"},
      {"space past the first piece's limit: whole", 79, std::string(75, 'x') + " tail",
       std::string(75, 'x') + " tail\r\n"},
      // 32768 and up read as negative limits: nothing folds.
      {"width 40000", 40000, std::string(50000, 'a') + " b", std::string(50000, 'a') + " b\r\n"},
      {"empty line", 79, "", "\r\n"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.want, format_report(r.width, 0, [&](report_writer &w) { w.printline(r.text); }));
  }
}

TEST(printline, leaves_the_text_unchanged) {
  std::string text = std::string(71, 'x') + " yyyyyyyyy";
  std::string before = text;
  format_report(79, 0, [&](report_writer &w) { w.printline(text); });
  EXPECT_EQ(before, text);
}

TEST(page_header, first_page_and_page_breaks) {
  // 60 lines a page: 7 header lines and 52 body lines, the 53rd line opens page 2.
  std::string got = format_report(79, 60, [&](report_writer &w) {
    for (int i = 1; i <= 53; i++)
      w.printline("line " + std::to_string(i));
  });
  std::string want = header79(1);
  for (int i = 1; i <= 52; i++)
    want += "line " + std::to_string(i) + "\r\n";
  want += header79(2) + "line 53\r\n";
  EXPECT_EQ(want, got);
}

TEST(page_header, short_pages_hold_one_line) {
  for (uint16_t length : {1, 2, 8, 9}) {
    SCOPED_TRACE(length);
    std::string got = format_report(79, length, [&](report_writer &w) {
      w.printline("a");
      w.printline("b");
    });
    EXPECT_EQ(header79(1) + "a\r\n" + header79(2) + "b\r\n", got);
  }
  // Ten lines a page leave room for two.
  std::string got = format_report(79, 10, [&](report_writer &w) {
    for (const char *t : {"a", "b", "c"})
      w.printline(t);
  });
  EXPECT_EQ(header79(1) + "a\r\nb\r\n" + header79(2) + "c\r\n", got);
}

TEST(page_header, title_spacing_shrinks_at_page_ten) {
  std::string got = format_report(79, 1, [&](report_writer &w) {
    for (int i = 1; i <= 10; i++)
      w.printline("x");
  });
  std::string want;
  for (unsigned n = 1; n <= 10; n++)
    want += header79(n) + "x\r\n";
  EXPECT_EQ(want, got);
  // Written out once, to check the helper: 80 characters on both pages.
  EXPECT_NE(got.find(title + std::string(18, ' ') + stamp0 + "    Page 1\r\n"), std::string::npos);
  EXPECT_NE(got.find(title + std::string(17, ' ') + stamp0 + "    Page 10\r\n"), std::string::npos);
}

TEST(page_header, narrow_and_zero_widths) {
  struct {
    uint16_t width;
    size_t spaces;
    const char *subtitle;
  } rows[] = {
      {79, 18, " "},
      {62, 1, " "},
      {61, 0, " "},
      {60, 1, " "}, // G is -1: one space all the same
      {20, 41, " "},
      {2, 59, " "},
      {1, 60, ""},  // the subtitle is cut to width - 1
      {0, 61, " "}, // width - 1 is 65535: nothing cut
      // G = width - 61 wraps in 16 bits: 65535 - 61 is -62.
      {65535, 62, " "},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.width);
    std::string got = format_report(r.width, 60, [&](report_writer &w) { w.printline("x"); });
    EXPECT_EQ("\f\r\n" + title + std::string(r.spaces, ' ') + stamp0 + "    Page 1\r\n" +
                  r.subtitle + "\r\n\r\n\r\n\r\n\r\nx\r\n",
              got);
  }
}

TEST(page_header, legends_repeat_and_are_never_folded) {
  std::string wide = "legend with spaces " + std::string(100, 'L');
  std::string got = format_report(79, 9, [&](report_writer &w) {
    w.printline("a");
    w.legend1 = wide;
    w.legend2 = "second";
    w.printline("b");
  });
  EXPECT_EQ(header79(1) + "a\r\n" + header79(2, wide, "second") + "b\r\n", got);
}

TEST(ejpage, starts_a_page_only_before_a_line) {
  EXPECT_EQ("", format_report(79, 60, [&](report_writer &w) { w.ejpage(); }));
  EXPECT_EQ(header79(1) + "a\r\n", format_report(79, 60, [&](report_writer &w) {
              w.printline("a");
              w.ejpage();
            }));
  EXPECT_EQ(header79(1) + "a\r\n" + header79(2) + "b\r\nc\r\n", format_report(79, 60, [&](report_writer &w) {
              w.printline("a");
              w.ejpage();
              w.ejpage();
              w.printline("b");
              w.printline("c");
            }));
  // Page length 0: no count limit; pages start at requests only, numbered from 1.
  EXPECT_EQ("a\r\nb\r\n" + header79(1) + "c\r\n", format_report(79, 0, [&](report_writer &w) {
              w.printline("a");
              w.printline("b");
              w.ejpage();
              w.printline("c");
            }));
}

TEST(put_heading, frames_the_text_with_rules) {
  EXPECT_EQ("-------------------\r\nSEGMENT INFORMATION\r\n-------------------\r\n\r\n",
            format_report(79, 0, [&](report_writer &w) { w.put_heading("SEGMENT INFORMATION"); }));
  // A heading wider than the page folds; its rule has no space and stays whole.
  std::string h = std::string(60, 'H') + " " + std::string(30, 'T');
  EXPECT_EQ(std::string(91, '-') + "\r\n" + std::string(60, 'H') + "\r\n\t\t\t " +
                std::string(30, 'T') + "\r\n" + std::string(91, '-') + "\r\n\r\n",
            format_report(79, 0, [&](report_writer &w) { w.put_heading(h); }));
}

TEST(hexaddr, three_forms) {
  struct {
    char fmt;
    uint32_t addr;
    const char *want;
  } rows[] = {
      {'W', 0x1a, "001a"},           {'L', 0x1a, "0000001a"},
      {'H', 0x1a, "00:001a"},        {'W', 0x12345, "12345"},
      {'W', 0xffffffff, "ffffffff"}, {'L', 0xabcdef01, "abcdef01"},
      {'H', 0xabcdef01, "cd:ef01"},  {'W', 0, "0000"},
      {'H', 0, "00:0000"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.want);
    settings cfg;
    cfg.addr_fmt = r.fmt;
    FILE *null = std::fopen("/dev/null", "wb");
    report_writer w;
    w.initprint(null, cfg);
    EXPECT_STREQ(r.want, w.hexaddr(r.addr));
    std::fclose(null);
  }
}

TEST(set_date, source_date_epoch_in_utc) {
  struct {
    const char *epoch;
    const char *want;
  } rows[] = {
      {"0", "Thu Jan 01 00:00:00 1970"},
      {"951782400", "Tue Feb 29 00:00:00 2000"},
      {"1700000000", "Tue Nov 14 22:13:20 2023"},
      {"4102444799", "Thu Dec 31 23:59:59 2099"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.epoch);
    std::string got = format_report(
        79, 60, [&](report_writer &w) { w.printline("x"); }, r.epoch);
    EXPECT_EQ(title + std::string(18, ' ') + r.want + "    Page 1", got.substr(3, 80));
  }
  // Not a plain count of seconds: the local time, still 24 characters.
  for (const char *bad : {"", "12x", "-5", "99999999999999999999999"}) {
    SCOPED_TRACE(bad);
    std::string got = format_report(
        79, 60, [&](report_writer &w) { w.printline("x"); }, bad);
    EXPECT_EQ("    Page 1\r\n", got.substr(73, 12));
  }
}

} // namespace
} // namespace telvo
