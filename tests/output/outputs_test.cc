// The escapes of the JSON and HTML outputs, the report's unresolved-names section, and
// loading the database's library.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "output/output.h"
#include "tests/support/support.h"

namespace telvo {
namespace {

TEST(append_json_string, keeps_every_byte_recoverable) {
  struct {
    std::string bytes;
    const char *want;
  } rows[] = {
      {"MAIN", R"("MAIN")"},
      {"", R"("")"},
      {"A\"B\\C", R"("A\"B\\C")"},
      {"<&>' /", R"("<&>' /")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f\x80\xe9\xff", R"("\u007f\u0080\u00e9\u00ff")"},
      {"\t\r\n", R"("\u0009\u000d\u000a")"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.want);
    std::string out;
    append_json_string(out, r.bytes);
    EXPECT_EQ(r.want, out);
  }
}

TEST(append_html, escapes_markup_and_shows_dos_bytes) {
  struct {
    std::string bytes;
    bool tabs;
    const char *want;
  } rows[] = {
      {"PUTS_NEXT", false, "PUTS_NEXT"},
      {"A<B&C>\"D'", false, "A&lt;B&amp;C&gt;&quot;D&#39;"},
      {"&amp;", false, "&amp;amp;"},
      // Code page 437: box drawing, accents, the non-breaking space at 255.
      {"\xc9\xcd\xbb \x82 \xe1 \xff", false, "\u2554\u2550\u2557 \u00e9 \u00df \u00a0"},
      // Control bytes as control pictures; a tab only where tabs are kept.
      {std::string("\x00\x01\x1b\x7f", 4), false, "\u2400\u2401\u241b\u2421"},
      {"\tx", false, "\u2409x"},
      {"\tx", true, "\tx"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.want);
    std::string out;
    append_html(out, r.bytes, r.tabs);
    EXPECT_EQ(r.want, out);
  }
}

TEST(append_anchor, gives_different_names_different_anchors) {
  struct {
    std::string bytes;
    const char *want;
  } rows[] = {
      {"START", "START"},
      {"start", "start"},
      {"PUTS_NEXT", "PUTS_NEXT"},
      {"A.B", "A-2eB"},
      {"A-2eB", "A-2d2eB"},
      {"", ""},
      {"@@1", "-40-401"},
      {"<\"\xff", "-3c-22-ff"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.want);
    std::string out;
    append_anchor(out, r.bytes);
    EXPECT_EQ(r.want, out);
  }
}

TEST(iso_utc, formats_the_instant_in_utc) {
  EXPECT_EQ("1970-01-01T00:00:00Z", iso_utc(0));
  EXPECT_EQ("2000-02-29T23:59:59Z", iso_utc(951868799));
  EXPECT_EQ("2038-01-19T03:14:08Z", iso_utc(2147483648LL));
}

} // namespace
} // namespace telvo

namespace telvo {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> files_under(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::recursive_directory_iterator(dir))
    names.push_back(fs::relative(e.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

// A failed run leaves the outputs of the last good one, and no temporary behind it.
// A library that is not there is a reason to give, not a crash; the one the database
// needs loads.
TEST(load_sqlite, tells_why_a_library_cannot_be_had) {
  std::string why;
  EXPECT_FALSE(load_sqlite("libtelvo-no-such-library.so.0", &why));
  EXPECT_NE(std::string::npos, why.find("libtelvo-no-such-library.so.0")) << why;
  why.clear();
  EXPECT_FALSE(load_sqlite("libc.so.6", &why)); // loads, but is no SQLite
  EXPECT_NE(std::string::npos, why.find("SQLite")) << why;
  EXPECT_TRUE(load_sqlite("libsqlite3.so.0", &why) != nullptr) << why;
}

TEST(outputs, abandoned_outputs_leave_the_old_ones) {
  test::scratch_dir dir;
  outputs outs;
  dir.write("r.json", "old json");
  fs::create_directories(dir.path / "r.html");
  dir.write("r.html/index.html", "old index");
  output_file *f = outs.begin_output((dir.path / "r.json").string());
  out_write(f, "new json");
  std::string site = outs.begin_output_dir((dir.path / "r.html").string());
  output_file *page = outs.begin_file(site, "index.html");
  out_write(page, "new index");
  end_output(page);
  outs.abandon_outputs();
  EXPECT_EQ("old json", dir.read("r.json"));
  EXPECT_EQ("old index", dir.read("r.html/index.html"));
  EXPECT_EQ((std::vector<std::string>{"r.html", "r.html/index.html", "r.json"}),
            files_under(dir.path));
}

TEST(outputs, committed_outputs_replace_the_old_ones_whole) {
  test::scratch_dir dir;
  outputs outs;
  dir.write("r.json", "old json");
  fs::create_directories(dir.path / "r.html");
  dir.write("r.html/index.html", "old index");
  dir.write("r.html/sym-Z.html", "a page the new site does not have");
  output_file *f = outs.begin_output((dir.path / "r.json").string());
  out_write(f, "new json");
  end_output(f);
  std::string site = outs.begin_output_dir((dir.path / "r.html").string());
  output_file *page = outs.begin_file(site, "index.html");
  out_write(page, "new index");
  end_output(page);
  outs.commit_outputs();
  EXPECT_EQ("new json", dir.read("r.json"));
  EXPECT_EQ("new index", dir.read("r.html/index.html"));
  EXPECT_EQ("TELVO site\nindex.html\n", dir.read("r.html/.telvo-site"));
  EXPECT_EQ((std::vector<std::string>{"r.html", "r.html/.telvo-site", "r.html/index.html", "r.json"}),
            files_under(dir.path));
  // The first site in a folder: nothing to replace.
  site = outs.begin_output_dir((dir.path / "s.html").string());
  end_output(outs.begin_file(site, "index.html"));
  outs.commit_outputs();
  EXPECT_TRUE(fs::is_regular_file(dir.path / "s.html" / "index.html"));
}

// A site's pages are cut by the size of their entries, names included, whatever their
// length: six names of 150,000 bytes make three pages of a letter, two to a page, even
// where a record keeps no exact length for so long a name.
TEST(outputs, site_pages_count_long_names_whole) {
  test::scratch_dir dir;
  std::string defs;
  for (int k = 0; k < 6; k++)
    defs += "N" + std::to_string(k) + std::string(150000, 'Q') + " V G A.ASM % % " +
            std::to_string(k + 1) + "\r\n";
  dir.write("a.xrf", defs + "%\r\n");
  test::run_result r = test::run_telvo(dir.path, {"out", "=", "-NS", "a", "-HT", "-QU"});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  for (const char *page : {"sym-N.html", "sym-N-2.html", "sym-N-3.html"})
    EXPECT_TRUE(fs::exists(dir.path / "out.html" / page)) << page;
  EXPECT_FALSE(fs::exists(dir.path / "out.html" / "sym-N-4.html"));
}

} // namespace
} // namespace telvo
