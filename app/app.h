// The top of the program: the run from start to end, the command language and the input
// files' names.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/base.h"
#include "report/report.h"
#include "store/settings.h"
#include "store/store.h"

namespace telvo {

constexpr int max_args = 50;
constexpr size_t max_input_name = 64;

// cmdline.cc
enum class tok { name, option, equals, slash, end };
struct token {
  tok kind;
  std::string text; // empty for end
};
// The command being read: the argument list, then the command stream (a command file, or
// standard input at the console), and where the command puts its settings and input
// names. One per run, as every position in it belongs to one command.
class command_parser {
public:
  void set_args(int argc, char **argv); // refuses more than max_args, program name included
  void parse_command(settings &cfg, store &st);
  void command_file(settings &cfg, store &st, const std::string &target); // target holds its '@'
  void console_command(settings &cfg, store &st, FILE *in); // the dialogue's command, read from in
  void start_stream(FILE *in, const char *name); // in becomes the token source; name: for messages
  token next_token();

private:
  token arg_token();
  int raw_getc();
  int stream_getc();
  void stream_ungetc(int c);
  void stream_run(std::string *text);
  token stream_token();
  token &cur();
  void advance();
  void parse_item();

  // The argument list, saved by set_args.
  std::vector<std::string> args;
  size_t argi = 0;        // the argument being read
  size_t argpos = 0;      // position within args[argi]
  bool args_done = false; // END has been given

  // The command stream: a command file, or standard input at the console.
  FILE *cmdfp = nullptr;
  const char *cmdname = nullptr; // the command file as typed, for a read failure; null at the console
  bool in_cmdfile = false;
  bool stream_done = false; // END has been given, or the stream has ended
  int pending[2] = {};      // characters read ahead and given back, newest last
  int npending = 0;

  token arg_tok{tok::end, ""};    // the argument list's current token
  token stream_tok{tok::end, ""}; // the command stream's current token

  // Where the command being parsed puts its settings and input names.
  settings *cfg_ = nullptr;
  store *st_ = nullptr;
};

// A row of option_table; the table ends with an all-empty row.
struct option {
  const char *name;   // long name, upper case, with its '-'
  const char *abbrev; // abbreviation, likewise
  uint16_t flags;     // zero in every row; the lookup ignores it
  void (*apply)(settings &cfg, const char *value);
};
extern const option option_table[];
bool scan_number(const char *text, uint16_t *value); // false when unreadable or above 65535
void do_item(settings &cfg, store &st, std::string text);

// filenames.cc
void add_infile(settings &cfg, store &st, const std::string &name); // name already upper-cased
// The name to show ("MAIN.xrf"); *opened receives the path found on disk, and *seen,
// unless null, what the system told of it.
std::string make_input_name(const settings &cfg, const std::string &name, std::string *opened,
                            struct stat *seen = nullptr);
void make_output_name(std::string *dest, const std::string &name, const char *ext);
infile *reverse_infiles(infile *head);
// Refuses a report that is the same file as an input (by name, hard link or symlink),
// before any input is read or the report touched.
void refuse_report_as_input(const settings &cfg, const store &in);

// run.cc
// A run's state, made per run and passed along: the settings (filled by the command
// parser, read-only afterwards), the store, the command parser, the folder listings that
// input names are matched against, the instant the outputs show, and the report. A test
// or a fuzzer makes one per run; nothing of it outlives the run. The report goes first,
// and with it the thread that sorts its lists from the store.
struct run_context {
  run_context() {
    cfg.folders = &folders;
    cfg.stamp = &stamp;
    cfg.outs = &outs;
  }
  run_context(const run_context &) = delete;
  run_context &operator=(const run_context &) = delete;
  store st;
  folder_cache folders;
  run_stamp stamp;
  settings cfg;
  command_parser parser;
  outputs outs; // after the report, which begins its file there, goes
  sqlite_library_ptr sqlite; // null unless the run writes the database
  report_writer report;
};
void run(run_context &ctx, int argc, char **argv);
int run_main(int argc, char **argv); // the whole process: run and the exit status
// The command as the run reads it: arguments, then the console's command when there are
// none; the banner comes between, as the run shows it.
void read_command(run_context &ctx, int argc, char **argv);

} // namespace telvo
