// The outputs and their life on disk: each reaches its place only once it is complete
// (the paginated report's file included), the JSON document and the HTML site, and the
// escapes, address forms and instant that every writer shares.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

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
// The id of a definition in the JSON document and the database, the same in every run
// that reads the same names: the table ('S' segments, 'g' global PROCs, 's' public
// symbols, 'p' a module's PROCs, 'l' its locals, 'u' unresolved names), for a module's
// table the module's name, and the name, each part as an anchor (append_anchor), joined
// by '.', which no anchor holds: "seg.CODE", "g.START", "l.MAIN-2exrf.LOOP1".
void append_definition_id(std::string &out, char table, const infile *module, const symrec *r);
// "1970-01-01T00:00:00Z".
std::string iso_utc(std::time_t t);
// "%04lx", "%08lx" or "%02lx:%04lx" by the address form fmt ('W', 'L' or 'H'), without a
// printf per address, at out: at most "ffffffff" or "ff:ffff". Returns the end.
char *put_addr(char *out, uint32_t addr, char fmt);
// The same text, appended to out; safe on any thread.
void append_hexaddr(std::string &out, uint32_t addr, char fmt);

// outfile.cc: the life on disk of the report, the JSON document and the database, one
// slot each.
// open_outfile is null when path cannot be opened for writing (errno tells why: a full
// disk is ENOSPC or EDQUOT). finish_outfile makes the file complete, durable and closed:
// false on a write error, when the file has been dropped as abandon_outfile drops it.
// place_outfile then puts it at its name, swapped with the file there, which stays (under
// the temporary name) until settle_outfile drops it; abandon_outfile after place_outfile
// puts the old file back. SIGINT, SIGTERM and SIGHUP drop every open one too, and then
// call the function given to set_signal_cleanup, which must be safe in a signal handler.
enum class outfile_slot { report, json, database };
// Writers call start_writeback every writeback_step bytes or so: the disk starts on what
// the file holds so far, and finish_outfile's fsync finds little left to wait for.
constexpr uint64_t writeback_step = 8 << 20;
// The file that path's symlinks lead to, or path itself when it is no symlink. False when
// the chain cannot be followed (a loop, a link into something that is not a folder).
bool follow_links(const std::string &path, std::string *file);

// output_file.cc
// The JSON document and the pages of the site. begin_output opens the JSON document
// through the report's safe write; begin_output_dir makes the temporary folder that
// begin_file fills. end_output flushes (and closes a page); commit_outputs, once every
// output is complete, puts the site, the document, the database and the report in place,
// and a failure on the way puts back what was already replaced; abandon_outputs (a failed
// run) removes what was begun and puts back what was replaced. Write errors end the run
// with "Cannot Write Report File" ("Cannot Write JSON File" for the document).
class outputs;
struct output_file {
  FILE *fp = nullptr;
  std::string path; // as the user sees it
  bool in_slot = false; // the JSON document or the database, in the report's safe write
  outfile_slot slot = outfile_slot::json;
  uint64_t written = 0; // bytes handed to the stream
  uint64_t next_writeback = 0;
  outputs *owner = nullptr;
};
void out_write(output_file *f, std::string_view bytes);
void end_output(output_file *f);

class async_writer;

// The outputs of one run and their safe files: the report's, the document's and the
// database's slots, the report's lock, the files begun and the site being built. The run's
// context holds it, and its end abandons whatever the run left begun. The signal handler
// reaches the slots of the one set that is live (the first made and not yet gone).
class outputs {
public:
  outputs();
  ~outputs();
  outputs(const outputs &) = delete;
  outputs &operator=(const outputs &) = delete;

  // outfile.cc
  FILE *open_outfile(const std::string &path, outfile_slot which = outfile_slot::report);
  run_threads threads; // the run's; a one-thread run writes its report on its own thread
  bool finish_outfile(outfile_slot which = outfile_slot::report);
  bool place_outfile(outfile_slot which); // true also when there is nothing to place
  void settle_outfile(outfile_slot which);
  void abandon_outfile(outfile_slot which = outfile_slot::report);
  // After fflush: waits until everything written is in the file; false on a write error.
  bool drain_outfile(outfile_slot which);
  void start_writeback(outfile_slot which);
  // Runs that write the same report take turns: lock_outputs waits until no other run
  // holds the report's lock, a hidden file beside it (".REPORT.rpt.lock"), and holds it
  // until unlock_outputs, which removes the file. Nothing is locked for a device or a FIFO,
  // or where the folder takes no new file.
  void lock_outputs(const std::string &report_path);
  void unlock_outputs();
  void set_signal_cleanup(void (*fn)());

  // output_file.cc
  output_file *begin_output(const std::string &path, outfile_slot which = outfile_slot::json);
  std::string begin_output_dir(const std::string &path);
  // Safe on any thread, as the site's pages are made on several.
  output_file *begin_file(const std::string &temp_dir, const std::string &name);
  void end_output(output_file *f);
  void commit_outputs(const std::string &report_shown = ""); // the report's name, for messages
  void abandon_outputs();

  struct slot_state {
    FILE *out_fp;
    std::string temp_path;   // the temporary file, or empty when writing in place
    std::string target_path; // what temp_path is renamed to
    bool in_place_regular;   // in place on a regular file: emptied (or removed) on failure
    bool in_place_created;   // ... which this run created, so it is removed instead
    bool finished;           // complete and closed, waiting to be put in place
    bool swapped;            // in place; the file it replaced is under temp_path
    bool moved_in;           // in place, where there was no file
    int fd;                  // out_fp's file
    async_writer *writer;    // out_fp's, when its writes go through one; owned by out_fp
    off_t written_back;      // writeback has been started up to here
    bool no_writeback;       // the file cannot take sync_file_range: the fsync does it all
    // What the signal handler undoes; set only while signals are blocked, so the handler
    // never sees half a change. A lock-free atomic is safe to read in a handler.
    std::atomic<const char *> sig_unlink{nullptr};
    std::atomic<int> sig_truncate{-1};
  };

private:
  struct open_file {
    output_file file;
    std::unique_ptr<char[]> buf;
    bool is_json; // through the report's safe write (in slot); else a page of the site
    outfile_slot slot;
  };
  enum class site_state { none, building, swapped, moved_in, set_aside };

  // outfile.cc
  int make_temp(const std::string &target, const struct stat *old, bool exists);
  void forget();
  void discard_output();
  void restore_handlers();
  // output_file.cc
  open_file *add_file(const std::string &shown, FILE *fp, bool is_json);
  void forget_site();
  bool put_back_site();

  slot_state slots[3]{};
  slot_state *cur = nullptr; // the slot the functions of outfile.cc work on
  std::string lock_path;     // the report's lock file, while this run holds it
  int lock_fd = -1;

  std::mutex files_m; // pages are begun and ended on several threads
  std::vector<std::unique_ptr<open_file>> files; // begun this run
  std::string site_path;                         // the folder REPORT.html leads to
  std::string site_shown;                        // REPORT.html as the user sees it
  std::string site_temp;                         // the site being built; once swapped, the old
  std::string site_aside;                        // the old site, moved aside where no swap is had
  std::vector<std::string> site_files;           // the pages begun, for the marker
  mode_t page_mode = 0;                          // the bits of the old site's pages
  bool page_mode_set = false;                    // else those a new file gets
  site_state site = site_state::none;
};
void commit_outputs(const std::string &report_shown = ""); // the report's name, for messages
void abandon_outputs();

// json.cc, html.cc
std::string json_path(const settings &cfg); // REPORT.json beside REPORT.rpt
std::string html_path(const settings &cfg); // the folder REPORT.html beside REPORT.rpt
// Refuses outputs that cannot be written, before any reading.
void check_output_paths(const settings &cfg);
// Refuses a JSON document that is the same file as an input (by name or link).
void refuse_outputs_as_inputs(const settings &cfg, const store &in);
void check_html_path(const settings &cfg);
// The site is planned (every page's place and contents fixed, the sources read) beside
// the report, which only reads the store as the plan does, and written after it.
struct site_plan;
struct site_plan_done {
  void operator()(site_plan *p) const;
};
using site_plan_ptr = std::unique_ptr<site_plan, site_plan_done>;
site_plan_ptr plan_site(const settings &cfg, const store &st);
void write_html(const settings &cfg, const store &st, site_plan_ptr plan);
// The site's first page for a source file, and the link to a line of it: the page (of
// those a long file is cut into) that holds the line, at the line. False where the site
// does not show the file, or the file has no such line.
bool site_source_page(const site_plan &plan, const char *file, std::string *page);
bool site_line_href(const site_plan &plan, const char *file, long line, std::string *href);
// Writers only read the settings and the store. The document links into the site when
// one is written beside it (site: its plan; else null).
void write_json(const settings &cfg, const store &st, const site_plan *site);
// database.cc: REPORT.db beside REPORT.rpt.
std::string database_path(const settings &cfg);
// The SQLite library, loaded (by its file name) for a run that writes the database and
// held by the run; null with the reason when it cannot be had. check_database loads it
// for a run that asks for the database, or ends the run with a message.
class sqlite_library;
struct sqlite_library_done {
  void operator()(sqlite_library *l) const;
};
using sqlite_library_ptr = std::unique_ptr<sqlite_library, sqlite_library_done>;
sqlite_library_ptr load_sqlite(const char *name, std::string *why);
sqlite_library_ptr check_database(const settings &cfg); // null when the run has no database
// The database is built in memory by build_database, on any thread, once the store no
// longer changes (it only reads the store, like every writer), and then written out by
// write_database on the run's thread, in its turn among the outputs.
struct database_build;
struct database_done {
  void operator()(database_build *b) const;
};
using database_ptr = std::unique_ptr<database_build, database_done>;
database_ptr build_database(const settings &cfg, const store &st, const sqlite_library &lib);
void write_database(const settings &cfg, database_ptr built);

// input_clash.cc
// Whether path names the same file (device and inode) as the symbol file or a module: an
// output that is also an input.
bool names_an_input(const settings &cfg, const store &in, const std::string &path);

// stamp.cc: the instant the date stamp shows, the same for every output of a run.
std::time_t report_time(const settings &cfg);
bool report_time_fixed(const settings &cfg); // from SOURCE_DATE_EPOCH: shown in UTC

// site_files.cc: the site's sources and its folder.
// A source file the site shows: its name as the inputs give it (interned), the path it
// was found at, and the file found there, which is the one read.
struct site_source {
  const char *name;
  std::string path;
  dev_t dev;
  ino_t ino;
};
// The largest source file a page shows.
constexpr uint64_t max_source_bytes = uint64_t{64} << 20;
// The sources found, sorted by name: regular files of at most max_source_bytes, found by
// a relative name below a source folder (-SOURCEDIR, the inputs' folders) that neither a
// ".." step nor a symlink leads out of. The names of the others go to *not_shown.
std::vector<site_source> find_site_sources(const settings &cfg, const store &st,
                                           std::vector<const char *> *not_shown);
// The whole of a source file, opened without waiting; false unless it is still the regular
// file found, of at most max_source_bytes.
bool read_source(const site_source &src, std::string *bytes);
// Every site holds the marker, which lists the site's files: a folder is replaced only
// when it holds the marker and nothing it does not list (or nothing at all).
extern const char site_marker[];
std::string site_marker_text(const std::vector<std::string> &files);
// Refuses a site folder that holds an input, or the folder named by -SOURCEDIR.
void refuse_site_holding_inputs(const settings &cfg, const store &in);

} // namespace telvo
