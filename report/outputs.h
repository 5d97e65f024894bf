// The outputs written beside the paginated report: the JSON document and the HTML site,
// the escapes they share, the reference groups that every writer reads, and the way each
// output reaches its place only once it is complete.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "driver/driver.h"
#include "symbols/symbols.h"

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

// unresolved.cc: the report's section of names referenced but defined nowhere.
void report_unresolved(const settings &cfg, const store &st);

// page.cc: the instant the date stamp shows, the same for every output of a run.
std::time_t report_time();
void reset_report_time(); // a new run takes a new instant

} // namespace telvo
