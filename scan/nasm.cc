// The NASM scanner.

#include "scan/scan.h"

namespace telvo::scan {

void scan_nasm(const std::string &path, const scan_options &, diagnostics &, xref_list *) {
  throw scan_error(path + ": NASM sources are not read yet");
}

} // namespace telvo::scan
