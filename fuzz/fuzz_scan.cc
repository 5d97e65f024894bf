// libFuzzer target: an assembler source through the source scanner. The first byte chooses
// the syntax (bit 0: NASM) and whether MASM names keep their case (bit 1); the rest is
// M.ASM, then after a line "==" the file INC.INC that it may include. The external
// preprocessor is never run. Whatever the scanner writes, the reporter's reader must accept.

#include "fuzz/fuzz_input.h"
#include "read/read.h"
#include "scan/scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace telvo;
  static const auto &dir = fuzz::scratch("scan");
  if (size < 1)
    return -1;
  std::vector<std::string> parts = fuzz::split_files(fuzz::as_text(data + 1, size - 1), 2);
  fuzz::lay_out(dir, {{"M.ASM", parts[0]}, {"INC.INC", parts[1]}});
  scan::scan_options opt;
  opt.use_nasm = false;
  opt.keep_case = data[0] & 2;
  scan::diagnostics diag;
  scan::xref_list list;
  std::string source = (dir / "M.ASM").string();
  try {
    if (data[0] & 1)
      scan::scan_nasm(source, opt, diag, &list);
    else
      scan::scan_masm(source, opt, diag, &list);
  } catch (const scan::scan_error &) {
    return 0;
  }
  std::string xrf = (dir / "M.xrf").string();
  fuzz::write_file(xrf, scan::xref_text(list));
  store st;
  infile *f = fuzz::fresh_infile(st, xrf);
  try {
    getxref(st, f);
  } catch (const fatal_exit &) {
    std::fprintf(stderr, "the reader refused what the scanner wrote\n");
    std::abort();
  }
  return 0;
}
