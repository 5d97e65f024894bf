// Merging a parsed piece: a big piece's lookups made on a team of threads give the very
// answers of looking each name and place up in turn on the merging thread.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "read/read.h"
#include "tests/support/support.h"

namespace telvo {
namespace {

infile *add_module(store &st, const std::string &name) {
  auto *f = store_new<infile>(st);
  f->name = makename(st, name);
  f->path = f->name;
  infile **tail = &st.infiles;
  while (*tail)
    tail = &(*tail)->next;
  *tail = f;
  return f;
}

// text's lines as one piece of f; the piece's views point into text.
void parse(const infile *f, const std::string &text, xref_piece *p) {
  xref_parser parser(f->name);
  parser.start_piece(p);
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    ASSERT_TRUE(parser.line(p, std::string_view(text).substr(at, nl + 1 - at)))
        << text.substr(at, nl - at);
    at = nl + 1;
  }
}

// M0 uses names before M1 defines them, and names nobody defines; M1 defines segments,
// public PROCs and symbols, some of them used before, some not.
const std::string m0 = [] {
  std::string x = "%\n";
  for (int i = 0; i < 100; i++) {
    x += "FWD" + std::to_string(i) + " 10 CODE % M0.ASM\n";
    x += "U" + std::to_string(i) + " 11 CODE % M0.ASM\n";
  }
  return x;
}();
const std::string m1 = [] {
  std::string x = "CODE S G M1.ASM % % 1\nDATA S G M1.ASM % % 2\n";
  for (int i = 0; i < 10; i++)
    x += "SEG" + std::to_string(i) + " S G M1.ASM % % " + std::to_string(i + 3) + "\n";
  for (int i = 0; i < 50; i++)
    x += "PP" + std::to_string(i) + " P G M1.ASM CODE % " + std::to_string(i + 20) + "\n";
  for (int i = 0; i < 100; i++) {
    x += "FWD" + std::to_string(i) + " V G M1.ASM DATA PP0 " + std::to_string(i + 100) + "\n";
    x += "LATE" + std::to_string(i) + " V G M1.ASM DATA % " + std::to_string(i + 200) + "\n";
  }
  return x + "%\n";
}();

// The big piece: its own locals and PROCs (one of them also a public PROC), and uses of
// every kind of name, over places of known and unknown segments and PROCs. With drop,
// the first use of a place is at its name's definition line, so it is not logged; and
// one place has no other use.
std::string big_piece(bool header, bool drop) {
  std::string file = header ? "" : "M2.ASM ";
  std::string x = header ? "#M2.ASM\n" : "";
  for (int i = 0; i < 200; i++)
    x += "LOC" + std::to_string(i) + " L M " + file + "CODE MP0 " + std::to_string(300 + i) + "\n";
  for (int i = 0; i < 50; i++)
    x += "MP" + std::to_string(i) + " P M " + file + "CODE % " + std::to_string(500 + i) + "\n";
  x += "PP0 P M " + file + "CODE % 600\n%\n";
  auto use = [&](const std::string &name, int line, const std::string &seg, const std::string &proc,
                 const std::string &src) {
    x += name + " " + std::to_string(line) + " " + seg + " " + proc + (header ? "" : " " + src) +
         "\n";
  };
  if (drop) {
    use("LOC0", 300, "XSEG", "%", "FX.ASM");
    use("LOC1", 301, "YSEG", "MP3", "FY.ASM");
  }
  std::vector<std::string> names;
  for (int i = 0; i < 200; i++)
    names.push_back("LOC" + std::to_string(i));
  for (int i = 0; i < 50; i++) {
    names.push_back("MP" + std::to_string(i));
    names.push_back("PP" + std::to_string(i));
  }
  for (int i = 0; i < 10; i++)
    names.push_back("SEG" + std::to_string(i));
  for (int i = 0; i < 100; i++) {
    names.push_back("FWD" + std::to_string(i));
    names.push_back("LATE" + std::to_string(i));
    names.push_back("U" + std::to_string(i));
  }
  for (int i = 0; i < 1500; i++)
    names.push_back("NEW" + std::to_string(i));
  const char *segs[] = {"CODE", "DATA", "SEG3", "%", "NOSEG"};
  const char *procs[] = {"MP1", "PP2", "PP0", "%", "NOPROC"};
  for (size_t k = 0; k < 3 * names.size(); k++) {
    size_t n = (k * 7919) % names.size();
    int line = k % 11 == 0 && n < 200 ? 300 + static_cast<int>(n) : static_cast<int>(k % 900) + 1;
    use(names[n], line, segs[k % 5], procs[k / 5 % 5], "F" + std::to_string(k % 3) + ".ASM");
  }
  if (drop)
    use("LOC2", 5, "XSEG", "%", "FX.ASM");
  return x;
}

// What merging the big piece answered, by name and by place, and what it left in the
// store: the unknown names and the file names in order.
std::string answers(const store &st, const xref_piece &p) {
  std::string out;
  for (size_t k = 0; k < p.names.size(); k++)
    out += std::string(p.names[k].text) + " " + std::to_string(p.ids[k]) + " " +
           std::to_string(p.def_lines[k]) + "\n";
  for (const refctx &a : p.at)
    out += std::string(a.seg ? test::name_text(a.seg) : "-") + " " + (a.proc ? test::name_text(a.proc) : "-") +
           " " + (a.file ? a.file : "-") + "\n";
  out += "unknowns " + std::to_string(st.unknowns.live) + "\nfiles:";
  for (const fnode *n = file_names(st); n; n = n->next)
    out += std::string(" ") + n->name;
  return out + "\n";
}

// The first line where two answers differ, or "" when they agree.
std::string first_difference(const std::string &a, const std::string &b) {
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at])
    at++;
  if (at == a.size() && at == b.size())
    return "";
  size_t from = a.rfind('\n', at ? at - 1 : 0);
  from = from == std::string::npos || at == 0 ? 0 : from + 1;
  return a.substr(from, a.find('\n', at) - from) + " | " + b.substr(from, b.find('\n', at) - from);
}

std::string merge_big(const std::string &text, thread_team *team) {
  store st;
  for (const std::string *m : {&m0, &m1}) {
    infile *f = add_module(st, m == &m0 ? "M0.xrf" : "M1.xrf");
    xref_piece p;
    parse(f, *m, &p);
    merge_piece(st, f, p);
    finish_module(st, f);
  }
  infile *f = add_module(st, "M2.xrf");
  xref_piece p;
  parse(f, text, &p);
  EXPECT_GE(p.names.size(), 2 * team_names);
  merge_names(st, f, p, team);
  std::string out = answers(st, p);
  log_refs(st, p);
  finish_module(st, f);
  test::check_tables(st);
  return out;
}

TEST(merge_names, a_team_finds_what_one_thread_finds) {
  thread_team three(3), none(0); // none: no thread could be had
  for (bool header : {false, true}) {
    for (bool drop : {false, true}) {
      SCOPED_TRACE(std::string(header ? "header" : "no header") + (drop ? ", dropped" : ""));
      std::string text = big_piece(header, drop);
      std::string alone = merge_big(text, nullptr);
      EXPECT_EQ("", first_difference(alone, merge_big(text, &three)));
      EXPECT_EQ("", first_difference(alone, merge_big(text, &none)));
      // A module PROC that is also a public one is found as the public one.
      size_t pp0 = alone.find("\nPP0 ");
      ASSERT_NE(std::string::npos, pp0);
      EXPECT_EQ(" 20\n", alone.substr(alone.find('\n', pp0 + 1) - 3, 4));
      if (drop && !header) {
        EXPECT_NE(std::string::npos, alone.find("\n- - FX.ASM\n")) << "XSEG unknown";
        EXPECT_EQ(std::string::npos, alone.find("FY.ASM")) << "never logged";
      }
    }
  }
}

} // namespace
} // namespace telvo
