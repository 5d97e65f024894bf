// The writer of cross-reference text: fields the reader can split, "%" for none, CR LF.

#include <gtest/gtest.h>

#include "scan/scan.h"

namespace {

using namespace telvo::scan;

TEST(scan_writer, fields_hold_only_what_the_reader_splits) {
  struct {
    const char *in, *want;
  } rows[] = {{"", "%"}, {"MAIN", "MAIN"}, {"my file.asm", "my_file.asm"},
              {"a\tb", "a_b"}, {"caf\xc3\xa9", "caf__"}, {"~!$", "~!$"}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(r.want, field_text(r.in));
  }
}

TEST(scan_writer, definitions_separator_references) {
  xref_list l;
  name_index ix(&l);
  uint32_t code = ix.get("CODE"), start = ix.get("START"), x = ix.get("X");
  EXPECT_EQ(code, ix.get("CODE"));
  l.files = {"main.asm", "inc dir/defs.inc"};
  l.defs.push_back({code, 0, 3, 0, 0, kind::segment, scope::absolute});
  l.defs.push_back({start, 0, 10, code, 0, kind::proc, scope::global});
  l.defs.push_back({x, 1, 70000, 0, start, kind::equate, scope::module});
  l.refs.push_back({x, 0, 12, code, start});
  l.refs.push_back({ix.get("EXT"), 0, 13, 0, 0});
  EXPECT_EQ("CODE S S main.asm % % 3\r\n"
            "START P G main.asm CODE % 10\r\n"
            "X E M inc_dir/defs.inc % START 70000\r\n"
            "%\r\n"
            "X 12 CODE START main.asm\r\n"
            "EXT 13 % % main.asm\r\n",
            xref_text(l));
}

// A name the reader would take for the separator ('%' first) or, on the first line, for
// the header ('#' first) has that byte replaced, so the reader accepts what is written.
TEST(scan_writer, a_name_never_reads_as_separator_or_header) {
  xref_list l;
  name_index ix(&l);
  l.files = {"m.asm"};
  uint32_t hash = ix.get("#X"), pct = ix.get("%defineY"), local = ix.get("%%loop");
  l.defs.push_back({hash, 0, 1, 0, 0, kind::equate, scope::module});
  l.defs.push_back({ix.get("#Z"), 0, 2, 0, 0, kind::equate, scope::module});
  l.defs.push_back({pct, 0, 3, 0, 0, kind::equate, scope::module});
  l.refs.push_back({local, 0, 4, 0, 0});
  EXPECT_EQ("_X E M m.asm % % 1\r\n"
            "#Z E M m.asm % % 2\r\n"
            "_defineY E M m.asm % % 3\r\n"
            "%\r\n"
            "_%loop 4 % % m.asm\r\n",
            xref_text(l));
}

} // namespace
