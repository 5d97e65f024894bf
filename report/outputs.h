// The outputs written beside the paginated report: the JSON document and the HTML site,
// the escapes they share, the reference groups that every writer reads, and the way each
// output reaches its place only once it is complete.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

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
// A file written under a temporary name in its folder and renamed over its path only by
// commit_outputs, after every output of the run is complete; abandon_outputs (a failed
// run) removes what was begun. Write errors end the run with "Cannot Write Report File".
struct output_file {
  FILE *fp = nullptr;
  std::string path; // as the user sees it
  std::string temp; // on disk, until committed
};
output_file *begin_output(const std::string &path);
void out_write(output_file *f, std::string_view bytes);
void end_output(output_file *f); // complete: flushed and closed, waiting for commit
// A folder built in a temporary folder beside path and put in its place by commit_outputs
// (the old folder, when there was one, is removed only after the new one is in place).
// Gives the temporary folder, where the caller writes its files with begin_file.
std::string begin_output_dir(const std::string &path);
output_file *begin_file(const std::string &temp_dir, const std::string &name);
void commit_outputs();
void abandon_outputs();

// json.cc, html.cc
std::string json_path();  // REPORT.json beside REPORT.rpt
std::string html_path();  // the folder REPORT.html beside REPORT.rpt
void check_output_paths(); // refuses outputs that cannot be written, before any reading
void check_html_path();
// Writers only read the store.
void write_json(const store &st);
void write_html(const store &st);

// unresolved.cc: the report's section of names referenced but defined nowhere.
void report_unresolved(const store &st);

// page.cc: the instant the date stamp shows, the same for every output of a run.
std::time_t report_time();
void reset_report_time(); // a new run takes a new instant

} // namespace telvo
