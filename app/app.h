// The top of the program: the run from start to end, the command language and the input
// files' names.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "base/base.h"
#include "store/settings.h"
#include "store/store.h"

namespace telvo {

constexpr int max_args = 50;
constexpr size_t max_input_name = 64;

// run.cc
void run(settings &cfg, store &st, int argc, char **argv);
int run_main(int argc, char **argv); // the whole process: run and the exit status
// The command as the run reads it: arguments, then the console's command when there are
// none; the banner comes between, as the run shows it.
void read_command(settings &cfg, store &st, int argc, char **argv);
void reset_command_state(); // empties what the command parser keeps between runs in this process

// cmdline.cc
enum class tok { name, option, equals, slash, end };
struct token {
  tok kind;
  std::string text; // empty for end
};
// A row of option_table; the table ends with an all-empty row.
struct option {
  const char *name;   // long name, upper case, with its '-'
  const char *abbrev; // abbreviation, likewise
  uint16_t flags;     // zero in every row; the lookup ignores it
  void (*apply)(settings &cfg, const char *value);
};
extern const option option_table[];
void set_args(int argc, char **argv); // refuses more than max_args, program name included
void parse_command(settings &cfg, store &st);
void command_file(settings &cfg, store &st, const std::string &target); // target holds its '@'
void console_command(settings &cfg, store &st, FILE *in); // the dialogue's command, read from in
void start_stream(FILE *in, const char *name); // in becomes the token source; name: for messages
token next_token();
bool scan_number(const char *text, uint16_t *value); // false when unreadable or above 65535
void do_item(settings &cfg, store &st, std::string text);
void reset_cmdline();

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

} // namespace telvo
