// Scanning an editor's buffers: a module scanned from text in memory (the buffer of its
// source or of any file it includes) rather than from the files on disk, with its warnings
// handed back instead of printed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "scan/scan.h"

namespace telvo::scan {

// What a scan on this thread reads and says in place of the files and stderr. Set by
// scan_text for the length of one scan; consulted by load_file and diagnostics::warn.
struct scan_hooks {
  // The text to read for path (as the scanner opens it) instead of the file; null: the
  // file on disk.
  std::function<const std::string *(const std::string &path)> text_of;
  // Every warning of the scan, in place of stderr.
  std::function<void(const std::string &file, uint32_t line, const std::string &what)> warning;
};
const scan_hooks *current_scan_hooks();

struct scan_warning {
  std::string file;
  uint32_t line; // 0: the file as a whole
  std::string what;
};

// One module whose source is path. text_of (may be empty) gives the texts of open buffers
// by normalised path; the others come from disk. The syntax is guessed from the source's
// text unless forced. False, with why set, when the module cannot be scanned at all (its
// source cannot be read); out then holds nothing useful.
bool scan_text(const std::string &path, const scan_options &opt, const syntax *forced,
               const std::function<const std::string *(const std::string &)> &text_of,
               diagnostics &diag, xref_list *out, std::vector<scan_warning> *warnings,
               std::string *why);

} // namespace telvo::scan
