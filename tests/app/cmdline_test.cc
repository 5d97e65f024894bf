// The command language: numbers, both tokenizers, the grammar, items and options, command
// files and the console, checked by what a parse leaves in the settings and file list.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "app/app.h"
#include "tests/support/support.h"

namespace telvo {
namespace {

using test::fatal_stderr;
using test::run_telvo;
using test::scratch_dir;
namespace fs = std::filesystem;

// The tokens up to END, as "N:text O:text E S", each followed by a blank.
std::string drain(command_parser &p) {
  std::string s;
  for (int i = 0; i < 100; i++) {
    token t = p.next_token();
    if (t.kind == tok::end) {
      // END is final for its source.
      EXPECT_EQ(tok::end, p.next_token().kind);
      return s;
    }
    switch (t.kind) {
    case tok::name:
      s += "N:" + t.text;
      break;
    case tok::option:
      s += "O:" + t.text;
      break;
    case tok::equals:
      s += "E";
      break;
    default:
      s += "S";
      break;
    }
    s += ' ';
  }
  ADD_FAILURE() << "no END";
  return s;
}

std::string arg_tokens(const std::vector<std::string> &args) {
  test::arg_vector argv("telvo", args);
  command_parser p;
  p.set_args(argv.argc(), argv.argv());
  return drain(p);
}

std::string stream_tokens(const std::string &text) {
  std::string copy = text;
  FILE *f = fmemopen(copy.data(), copy.size(), "r");
  command_parser p;
  p.start_stream(f, "resp");
  std::string s;
  try {
    s = drain(p);
  } catch (...) {
    std::fclose(f);
    throw;
  }
  std::fclose(f);
  return s;
}

TEST(scan_number, radix_suffixes_and_limits) {
  struct {
    const char *text;
    bool ok;
    uint16_t want;
  } rows[] = {
      {"132", true, 132},
      {"132)", true, 132},
      {"84H", true, 132},
      {"204O", true, 132},
      {"", false, 0},
      {")", false, 0},
      {"9X", false, 0},
      {"0", true, 0},
      {"65535", true, 65535},
      {"65536", false, 0},
      {"FFFFH", true, 65535},
      {"10000H", false, 0},
      {"177777O", true, 65535},
      {"200000O", false, 0},
      {"99999999999999999999", false, 0},
      {"000000000000000000132", true, 132},
      // Decimal digits are read up to the first letter; letters alone give no digit.
      {"1A)", true, 1},
      {"AB", false, 0},
      {"AB)", false, 0},
      // Octal stops at the first non-octal digit.
      {"78O", true, 7},
      {"8O", false, 0},
      {"12 ", true, 12},
      {"1/2)", false, 0},
      {"12h", false, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.text);
    uint16_t got = 7777;
    EXPECT_EQ(r.ok, scan_number(r.text, &got));
    EXPECT_EQ(r.ok ? r.want : 7777, got);
  }
}

TEST(arg_token, splits_arguments) {
  struct {
    std::vector<std::string> args;
    const char *want;
  } rows[] = {
      {{"out", "=", "prog", "a"}, "N:out E N:prog N:a "},
      {{"out=prog,a,b"}, "N:out E N:prog N:a N:b "},
      {{"-pw(132)", "out"}, "O:-pw(132) N:out "},
      {{"out", "=", "my-file"}, "N:out E N:my O:-file "},
      {{",,", "a,,b", "", ","}, "N:a N:b "},
      {{"a/b;c"}, "N:a S N:b;c "},
      {{"..\\src\\x.obj"}, "N:..\\src\\x.obj "},
      {{"-PW=132"}, "O:-PW E N:132 "},
      {{"-QU/X/-NR"}, "O:-QU S N:X S O:-NR "},
      {{"@resp", "c"}, "N:@resp N:c "},
      // A command file's name runs over '/', as the system's own paths need.
      {{"@/dev/fd/63", "c"}, "N:@/dev/fd/63 N:c "},
      {{"@dir/my-cmds,x"}, "N:@dir/my O:-cmds N:x "},
      {{}, ""},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(r.want, arg_tokens(r.args));
  }
}

TEST(arg_token, refuses_empty_runs) {
  struct {
    std::vector<std::string> args;
    const char *err;
  } rows[] = {
      {{"-"}, "ERROR: Bad option: -.\n"},        {{"--help"}, "ERROR: Bad option: --help.\n"},
      {{"a", "b-"}, "ERROR: Bad option: b-.\n"}, {{"-,x"}, "ERROR: Bad option: -,x.\n"},
      {{" a"}, "ERROR: Bad option:  a.\n"},      {{"out = a"}, "ERROR: Bad option: out = a.\n"},
      {{"a\tb"}, "ERROR: Bad option: a\tb.\n"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.err);
    EXPECT_EQ(r.err, fatal_stderr([&] { arg_tokens(r.args); }));
  }
}

TEST(stream_token, reads_text_mode) {
  struct {
    std::string text;
    const char *want;
  } rows[] = {
      {"out = prog\na;", "N:out E N:prog N:a "},
      {"out=prog,a", "N:out E N:prog N:a "},
      {"out\r\n=\r\nprog\r\n", "N:out E N:prog "},
      {"a;b c", "N:a "},
      {"a\x1a b", "N:a "},
      {"a\rb c\r", "N:a\rb N:c\r "},
      // Only the CR right before the LF goes.
      {"prog\r\r\na", "N:prog\r N:a "},
      {"a\r\r\r\n", "N:a\r\r "},
      {"x-y/z,w\t v", "N:x O:-y S N:z N:w N:v "},
      {"-pw(1/2)", "O:-pw(1 S N:2) "},
      {"..\\src\\main.obj", "N:..\\src\\main.obj "},
      {"", ""},
      {";", ""},
      {"\x1a", ""},
      {"\n\n ,\t", ""},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(r.want, stream_tokens(r.text));
  }
}

TEST(stream_token, refuses_bad_tokens) {
  using namespace std::string_literals;
  struct {
    std::string text;
    const char *err;
  } rows[] = {
      {"a -;", "ERROR: Bad option in command file.\n"},
      {"- a", "ERROR: Bad option in command file.\n"},
      {"a -", "ERROR: Bad option in command file.\n"},
      {"a -\r\n", "ERROR: Bad option in command file.\n"},
      {"a \0b"s, "ERROR: Bad command file.\n"},
      // A NUL inside a name would cut it short; it is refused the same way.
      {"ab\0c"s, "ERROR: Bad command file.\n"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.err);
    EXPECT_EQ(r.err, fatal_stderr([&] { stream_tokens(r.text); }));
  }
}

// The parse's result: report path, symbol file and cross-reference files as "shown(path)".
std::string files(const settings &cfg, const store &st) {
  std::string s = "rpt=" + cfg.rptname + " sym=";
  s += cfg.symfile ? std::string(cfg.symfile->name) + "(" + cfg.symfile->path + ")" : "-";
  s += " xrf=";
  std::vector<std::string> xrf; // the parse leaves the list newest first
  for (const infile *f = st.infiles; f; f = f->next)
    xrf.insert(xrf.begin(), std::string(f->name) + "(" + f->path + ")");
  for (size_t i = 0; i < xrf.size(); i++)
    s += (i ? "," : "") + xrf[i];
  return s;
}

std::string options(const settings &cfg, const store &) {
  std::string s;
  s += cfg.quiet ? "QU " : "";
  s += cfg.dosegs ? "" : "NG ";
  s += cfg.dopublics ? "" : "NP ";
  s += cfg.domodules ? "" : "NM ";
  s += cfg.sortbyline ? "SL " : "";
  s += cfg.norefs ? "NR " : "";
  s += cfg.dounresolved ? "UR " : "";
  s += cfg.dojson ? "JS " : "";
  s += cfg.dohtml ? "HT " : "";
  s += cfg.srcdir.empty() ? "" : "sd=" + cfg.srcdir + " ";
  s += "pw=" + std::to_string(cfg.pagewidth) + " pl=" + std::to_string(cfg.pagelength) +
       " af=" + cfg.addr_fmt;
  return s;
}

// The command read as a run reads it, in the current folder, with input as the console's;
// what() describes the settings and store it leaves. The banner and prompt go nowhere.
std::string parse(const std::vector<std::string> &args, const std::string &input,
                  std::string (*what)(const settings &, const store &)) {
  scratch_dir io;
  io.write("in", input);
  std::fflush(stdout);
  int saved_out = dup(1), saved_in = dup(0);
  int null = open("/dev/null", O_WRONLY);
  int in = open((io.path / "in").c_str(), O_RDONLY);
  dup2(null, 1);
  dup2(in, 0);
  clearerr(stdin);
  test::arg_vector argv("telvo", args);
  run_context ctx;
  std::string got;
  try {
    read_command(ctx, argv.argc(), argv.argv());
    got = what(ctx.cfg, ctx.st);
  } catch (const fatal_exit &e) {
    print_fatal(e);
    got = "fatal exit";
  }
  std::fflush(stdout);
  dup2(saved_out, 1);
  dup2(saved_in, 0);
  clearerr(stdin);
  for (int fd : {saved_out, saved_in, null, in})
    close(fd);
  return got;
}

struct parse_row {
  std::vector<std::string> args;
  std::string input; // the console's input, when args is empty
  const char *want;
};

// Runs each row in a folder holding the inputs and command files the rows name.
void check_parses(const parse_row *rows, size_t n,
                  std::string (*what)(const settings &, const store &)) {
  scratch_dir dir;
  for (const char *f : {"prog.sym", "a.xrf", "b.xrf", "C.XRF", "prog.xrf"})
    dir.write(f, "");
  std::filesystem::create_directories(dir.path / "src" / "Deep");
  dir.write("resp", "out = prog\n a;\nignored -QUI junk");
  dir.write("resp2", "-QU\r\nrep.x =\r\n-NS prog\r\n\x1a b");
  dir.write("opts", "o = -pw(100) -pl(0AH)/-NR, prog a");
  for (size_t i = 0; i < n; i++) {
    const parse_row &r = rows[i];
    SCOPED_TRACE(r.want);
    fs::path old = fs::current_path();
    fs::current_path(dir.path);
    testing::internal::CaptureStderr();
    std::string got = parse(r.args, r.input, what);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    fs::current_path(old);
    EXPECT_EQ(r.want, got);
  }
}

TEST(parse_command, names_report_symbol_file_and_modules) {
  const parse_row rows[] = {
      {{"out", "=", "prog", "a", "b"},
       "",
       "rpt=out.rpt sym=PROG.sym(prog.sym) xrf=A.xrf(a.xrf),B.xrf(b.xrf)"},
      {{"out=prog,a,b"}, "", "rpt=out.rpt sym=PROG.sym(prog.sym) xrf=A.xrf(a.xrf),B.xrf(b.xrf)"},
      {{"-NS", "out", "=", "a", "b"}, "", "rpt=out.rpt sym=- xrf=A.xrf(a.xrf),B.xrf(b.xrf)"},
      {{"out", "=", "-NS", "prog", "a"},
       "",
       "rpt=out.rpt sym=- xrf=PROG.xrf(prog.xrf),A.xrf(a.xrf)"},
      // Once the symbol file is chosen, -NS changes nothing.
      {{"out", "=", "prog", "-NS", "a"}, "", "rpt=out.rpt sym=PROG.sym(prog.sym) xrf=A.xrf(a.xrf)"},
      {{"Out.Lst", "=", "prog", "c", "b", "a"},
       "",
       "rpt=Out.rpt sym=PROG.sym(prog.sym) xrf=C.xrf(C.XRF),B.xrf(b.xrf),A.xrf(a.xrf)"},
      // Text after the ';' of a command file is never read.
      {{"@resp"}, "", "rpt=out.rpt sym=PROG.sym(prog.sym) xrf=A.xrf(a.xrf)"},
      {{"@resp", "c"}, "", "rpt=out.rpt sym=PROG.sym(prog.sym) xrf=A.xrf(a.xrf),C.xrf(C.XRF)"},
      {{"-QU", "@resp", "-NR", "b"},
       "",
       "rpt=out.rpt sym=PROG.sym(prog.sym) xrf=A.xrf(a.xrf),B.xrf(b.xrf)"},
      // CR LF lines, and Ctrl-Z as the end of the file.
      {{"@resp2", "a"}, "", "rpt=rep.rpt sym=- xrf=PROG.xrf(prog.xrf),A.xrf(a.xrf)"},
      {{}, "out = prog\na;\n", "rpt=out.rpt sym=PROG.sym(prog.sym) xrf=A.xrf(a.xrf)"},
      {{}, "out\r\n=\r\nprog,a", "rpt=out.rpt sym=PROG.sym(prog.sym) xrf=A.xrf(a.xrf)"},
  };
  check_parses(rows, std::size(rows), files);
}

TEST(parse_command, applies_options) {
  const parse_row rows[] = {
      {{"o", "=", "prog", "a"}, "", "pw=79 pl=60 af=W"},
      {{"-pw(132)", "o", "=", "prog", "a"}, "", "pw=132 pl=60 af=W"},
      {{"-PW(84H)", "o", "=", "prog", "a", "-PL(204O)"}, "", "pw=132 pl=132 af=W"},
      {{"-PW(0)", "-PW(65535)", "o", "=", "prog", "a"}, "", "pw=65535 pl=60 af=W"},
      {{"-PAGEWIDTH(40)", "-PAGELENGTH(20)", "o=prog,a"}, "", "pw=40 pl=20 af=W"},
      {{"-AF(l)", "o=prog,a"}, "", "pw=79 pl=60 af=L"},
      {{"-AF(LONG)", "o=prog,a", "-af(h)"}, "", "pw=79 pl=60 af=H"},
      {{"-ADDRFORMAT(W)", "o=prog,a"}, "", "pw=79 pl=60 af=W"},
      {{"-QU", "-NG", "-NP", "-NM", "-SL", "-NR", "o=prog,a"},
       "",
       "QU NG NP NM SL NR pw=79 pl=60 af=W"},
      {{"-quiet", "-nosegs", "-nopublics", "-nomodules", "-sortbyline", "-norefs", "o=prog,a"},
       "",
       "QU NG NP NM SL NR pw=79 pl=60 af=W"},
      // Options without a value ignore one; '/' joins parts to an option item.
      {{"-QU(X)", "o=prog,a"}, "", "QU pw=79 pl=60 af=W"},
      // The '/' part stays in the value: "0AH)/-NR" reads as 0AH, and -NR is not applied.
      {{"@opts"}, "", "pw=100 pl=10 af=W"},
      {{}, "-QU o = prog a -PW(90);", "QU pw=90 pl=60 af=W"},
      {{"-UNRESOLVED", "-JSON", "-HTML", "o=prog,a"}, "", "UR JS HT pw=79 pl=60 af=W"},
      {{"o=prog,a", "-ur", "-Js", "-ht"}, "", "UR JS HT pw=79 pl=60 af=W"},
      {{}, "-ur o = prog a -js\n-ht;", "UR JS HT pw=79 pl=60 af=W"},
      // A source folder is matched without regard to case; '/' parts join its value.
      {{"-SOURCEDIR(src)", "o=prog,a"}, "", "sd=src pw=79 pl=60 af=W"},
      {{"o=prog,a", "-sd(SRC/deep)"}, "", "sd=src/Deep pw=79 pl=60 af=W"},
      {{"o=prog,a", "-sd(.\\Src\\DEEP\\)"}, "", "sd=./src/Deep pw=79 pl=60 af=W"},
  };
  check_parses(rows, std::size(rows), options);
}

TEST(do_item, refuses_what_matches_no_option) {
  struct {
    const char *item;
    const char *err;
  } rows[] = {
      {"-qui", "ERROR: Bad command line option: -QUI.\n"},
      {"-Q", "ERROR: Bad command line option: -Q.\n"},
      {"-QUIETER", "ERROR: Bad command line option: -QUIETER.\n"},
      {"a=b", "ERROR: Bad command line option: A=B.\n"},
      {"-QU/X", "ERROR: Bad command line option: -QU/X.\n"},
      {"-pw", "ERROR: Invalid PAGEWIDTH option\n"},
      {"-PW()", "ERROR: Invalid PAGEWIDTH option\n"},
      {"-PW(1/2)", "ERROR: Invalid PAGEWIDTH option\n"},
      {"-PW(65536)", "ERROR: Invalid PAGEWIDTH option\n"},
      {"-PL(10000H)", "ERROR: Invalid PAGELENGTH option\n"},
      {"-PL", "ERROR: Invalid PAGELENGTH option\n"},
      {"-AF(X)", "ERROR: Invalid ADDRTYPE option\n"},
      {"-AF()", "ERROR: Invalid ADDRTYPE option\n"},
      {"-AF(", "ERROR: Invalid ADDRTYPE option\n"},
      {"-AF", "ERROR: Invalid ADDRTYPE option\n"},
      {"-SD", "ERROR: Invalid SOURCEDIR option\n"},
      {"-SD()", "ERROR: Invalid SOURCEDIR option\n"},
      {"-SOURCEDIR(NO_SUCH_FOLDER)", "ERROR: Cannot find source folder NO_SUCH_FOLDER\n"},
      {"-JSONX", "ERROR: Bad command line option: -JSONX.\n"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.item);
    run_context ctx;
    EXPECT_EQ(r.err, fatal_stderr([&] { do_item(ctx.cfg, ctx.st, r.item); }));
  }
}

// Pipes and devices are read to their end as files are: an empty one is an empty command,
// and the name runs over '/' as the system gives such names.
TEST(command_file, pipes_and_devices) {
  scratch_dir dir;
  ASSERT_EQ(0, mkfifo((dir.path / "fifo").c_str(), 0600));
  std::thread writer([&] {
    std::ofstream out(dir.path / "fifo", std::ios::binary);
    out << "-QUI\r\n";
  });
  auto piped = run_telvo(dir.path, {"@fifo"});
  writer.join();
  EXPECT_EQ(1, piped.status);
  EXPECT_EQ("ERROR: Bad command line option: -QUI.\n", piped.err);

  auto empty = run_telvo(dir.path, {"@/dev/null"});
  EXPECT_EQ(1, empty.status);
  EXPECT_EQ("ERROR: Bad command line\n", empty.err);

  auto from_stdin = run_telvo(dir.path, {"-QU", "@/dev/stdin"}, "-NOSUCH;");
  EXPECT_EQ(1, from_stdin.status);
  EXPECT_EQ("ERROR: Bad command line option: -NOSUCH.\n", from_stdin.err);
}

} // namespace
} // namespace telvo
