// The run, step by step: tables emptied, command parsed, banner, inputs read, report
// written. Also the settings and their defaults, and run_main, which turns a fatal
// exit into the process's exit status.

#include <cstdio>
#include <new>

#include "driver/driver.h"
#include "readers/readers.h"
#include "report/report.h"

namespace telvo {

// Performs one complete run on state held in globals, which the command parser fills and the
// reading and report steps then use. run_main first resets that state, so a second call in the
// same process does not inherit the first one's options or inputs. interp then works in a fixed
// order, and a fatal error at any step unwinds as fatal_exit to run_main, which drops the
// unfinished report and returns the status.
bool quiet;
bool symfile_done;
bool dosegs;
bool dopublics;
bool domodules;
bool norefs;
uint16_t pagewidth;
uint16_t pagelength;
char addr_fmt;

infile *infiles;
infile *symfile;
std::string rptname;

void init_settings() {
  quiet = false;
  symfile_done = false;
  dosegs = true;
  dopublics = true;
  domodules = true;
  norefs = false;
  pagewidth = 79;
  pagelength = 60;
  addr_fmt = 'W';
  scomp = compnames;
  infiles = nullptr;
  symfile = nullptr;
  rptname.clear();
  reset_cmdline();
  release_store();
}

static void banner() {
  static const char rule[] =
      "-------------------------------------------------------------------------------\n";
  std::fputs(rule, stdout);
  std::fputs("TELVO " TELVO_VERSION "    Cross-reference reporter for assembler code bases\n",
             stdout);
  std::fputs(rule, stdout);
  std::fputs("\n", stdout);
}

void interp(int argc, char **argv) {
  // Unbuffered, so that the console prompt, which has no newline, appears before the read from
  // stdin waits.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  init_table(&segsyms);
  init_table(&publicsyms);
  init_table(&publicprocs);
  init_table(&unknowns);

  set_args(argc, argv);
  if (argc > 1)
    parse_command();
  // Parsing comes first so that a quiet option can suppress the banner; with no arguments no
  // option has been read yet, so it shows.
  if (!quiet || argc <= 1)
    banner();
  if (argc <= 1) {
    std::fputs("TELVO (';' ends input)  :", stdout);
    console_command(stdin);
  }

  // A single name given without -NOSYMFILE becomes the symbol file, which leaves this list empty.
  if (!infiles) {
    std::fputs("No input files specified. \n", stdout);
    quit(1);
  }
  // Inputs are put at the head as they are parsed, so A B C is held as C B A until this restores
  // the typed order.
  infiles = reverse_infiles(infiles);
  for (infile *f = infiles; f; f = f->next) {
    if (!quiet)
      std::printf("Reading symbols from:  %s\n", f->name);
    getxref(f);
  }
  if (symfile) {
    if (!quiet)
      std::printf("Reading linker output: %s\n", symfile->name);
    getsyms(symfile);
  }

  start_report(rptname);
  if (dosegs)
    report_segs();
  if (publicprocs.count && dopublics)
    report_pubprocs();
  if (publicsyms.count && dopublics)
    report_publics();
  if (domodules)
    report_mlocals();
  end_report();
}

static void new_failed() { out_of_memory("FATAL ERROR: Out of memory. \n"); }

int run_main(int argc, char **argv) {
  std::set_new_handler(new_failed);
  init_settings();
  try {
    interp(argc, argv);
  } catch (const fatal_exit &e) {
    abandon_report();
    std::fflush(stdout);
    return e.status;
  }
  return 0;
}

} // namespace telvo
