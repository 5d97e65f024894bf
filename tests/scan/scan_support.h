// Helpers of the scanner tests: sources written into a scratch folder and scanned there,
// so that file fields read as the relative names a user would type.
#pragma once

#include <unistd.h>

#include <map>
#include <string>

#include "scan/scan.h"
#include "tests/support/support.h"

namespace telvo::test {

struct scanned {
  std::string xref;     // the module's cross-reference text, LF for CR LF
  std::string error;    // the scan_error's message, if any
  size_t skipped = 0;
};

// Writes files into a scratch folder, scans the module `main` there with `scan`.
template <class F>
scanned scan_files(const std::map<std::string, std::string> &files, const std::string &main,
                   F scan, scan::scan_options opt = {}) {
  scratch_dir dir;
  for (const auto &[name, text] : files) {
    std::filesystem::create_directories((dir.path / name).parent_path());
    dir.write(name, text);
  }
  char *old = getcwd(nullptr, 0);
  scanned r;
  if (chdir(dir.path.c_str()) != 0)
    return r;
  scan::diagnostics diag;
  diag.begin_module();
  scan::xref_list list;
  try {
    scan(main, opt, diag, &list);
    r.xref = scan::xref_text(list);
  } catch (const scan::scan_error &e) {
    r.error = e.what();
  }
  r.skipped = diag.skipped;
  if (chdir(old) != 0)
    r.error += " (cannot return to the test folder)";
  free(old);
  std::string lf;
  for (char c : r.xref)
    if (c != '\r')
      lf += c;
  r.xref = lf;
  return r;
}

} // namespace telvo::test
