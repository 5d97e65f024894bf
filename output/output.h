// The outputs and their life on disk: each reaches its place only once it is complete
// (the paginated report's file included), the JSON document and the HTML site, and the
// escapes, address forms and instant that every writer shares.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "base/base.h"
#include "store/settings.h"
#include "store/store.h"

namespace telvo {

// escape.cc
// A JSON string holding bytes: printable ASCII stands for itself ('"' and '\' escaped),
// every other byte b is written \u00XX, so that the code points of the decoded string
// are the bytes (decode as Latin-1 to get them back).
void append_json_string(std::string &out, std::string_view bytes);
// Text for an HTML element or a quoted attribute: markup characters as entities, bytes
// 128 to 255 as the code page 437 characters a DOS screen showed, control bytes as the
// Unicode control pictures. Tabs are kept when keep_tabs is set (source lines).
void append_html(std::string &out, std::string_view bytes, bool keep_tabs = false);
// An anchor name made of letters, digits and '_' only: every other byte is '-' and two
// hex digits, so that different names never share an anchor.
void append_anchor(std::string &out, std::string_view bytes);
// "1970-01-01T00:00:00Z".
std::string iso_utc(std::time_t t);
// "%04lx", "%08lx" or "%02lx:%04lx" by the address form fmt ('W', 'L' or 'H'), without a
// printf per address, at out: at most "ffffffff" or "ff:ffff". Returns the end.
char *put_addr(char *out, uint32_t addr, char fmt);
// The same text, appended to out; safe on any thread.
void append_hexaddr(std::string &out, uint32_t addr, char fmt);

// outfile.cc: the life on disk of the report and of the JSON document, one slot each.
// Null when path cannot be opened for writing. commit_outfile closes the file and puts it
// in place: false on a write error, when the file has been dropped as abandon_outfile
// drops it. SIGINT, SIGTERM and SIGHUP drop every open one too, and then call the
// function given to set_signal_cleanup, which must be safe in a signal handler.
enum class outfile_slot { report, json };
FILE *open_outfile(const std::string &path, outfile_slot which = outfile_slot::report);
bool commit_outfile(outfile_slot which = outfile_slot::report);
void abandon_outfile(outfile_slot which = outfile_slot::report);
// After fflush: waits until everything written is in the file; false on a write error.
bool drain_outfile(outfile_slot which);
// Writers call this every writeback_step bytes or so: the disk starts on what the file
// holds so far, and commit_outfile's fsync finds little left to wait for.
constexpr uint64_t writeback_step = 8 << 20;
void start_writeback(outfile_slot which);
void set_signal_cleanup(void (*fn)());
// Those three signals blocked on this thread for as long as it lives. A thread started
// meanwhile keeps them blocked for good, so that they reach the thread that knows the
// outputs to drop.
struct signals_blocked {
  sigset_t old;
  signals_blocked();
  ~signals_blocked();
  signals_blocked(const signals_blocked &) = delete;
  signals_blocked &operator=(const signals_blocked &) = delete;
};


// output_file.cc
// The JSON document and the pages of the site. begin_output opens the JSON document
// through the report's safe write; begin_output_dir makes the temporary folder that
// begin_file fills. end_output flushes (and closes a page); commit_outputs, after the
// report is in place, puts the document and the site in theirs (the old site is removed
// only once the new one stands); abandon_outputs (a failed run) removes what was begun.
// Write errors end the run with "Cannot Write Report File".
struct output_file {
  FILE *fp = nullptr;
  std::string path; // as the user sees it
  bool in_slot = false; // the JSON document, in the report's safe write
  uint64_t written = 0; // bytes handed to the stream
  uint64_t next_writeback = 0;
};
output_file *begin_output(const std::string &path);
std::string begin_output_dir(const std::string &path);
output_file *begin_file(const std::string &temp_dir, const std::string &name);
void out_write(output_file *f, std::string_view bytes);
void end_output(output_file *f);
void commit_outputs();
void abandon_outputs();

// json.cc, html.cc
std::string json_path(const settings &cfg); // REPORT.json beside REPORT.rpt
std::string html_path(const settings &cfg); // the folder REPORT.html beside REPORT.rpt
// Refuses outputs that cannot be written, before any reading.
void check_output_paths(const settings &cfg);
// Refuses a JSON document that is the same file as an input (by name or link).
void refuse_outputs_as_inputs(const settings &cfg, const store &in);
void check_html_path(const settings &cfg);
// Writers only read the settings and the store.
void write_json(const settings &cfg, const store &st);
void write_html(const settings &cfg, const store &st);

// input_clash.cc
// Whether path names the same file (device and inode) as the symbol file or a module: an
// output that is also an input.
bool names_an_input(const settings &cfg, const store &in, const std::string &path);

// stamp.cc: the instant the date stamp shows, the same for every output of a run.
std::time_t report_time();
bool report_time_fixed(); // from SOURCE_DATE_EPOCH, and so shown in UTC; else local time
void reset_report_time(); // a new run takes a new instant

} // namespace telvo
