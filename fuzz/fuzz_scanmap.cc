// libFuzzer target: a map listing through the scanner's map reader. Whatever symbol file it
// makes, the reporter's symbol file reader must accept.

#include "fuzz/fuzz_input.h"
#include "read/read.h"
#include "scan/scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace telvo;
  static const auto &dir = fuzz::scratch("scanmap");
  fuzz::write_file(dir / "P.MAP", fuzz::as_text(data, size));
  std::vector<scan::map_symbol> syms;
  try {
    scan::read_map((dir / "P.MAP").string(), &syms);
  } catch (const scan::scan_error &) {
    return 0;
  }
  std::string sym = (dir / "P.sym").string();
  fuzz::write_file(sym, scan::sym_text(syms));
  store st;
  infile *f = fuzz::fresh_infile(st, sym);
  try {
    getsyms(st, f);
  } catch (const fatal_exit &) {
    std::fprintf(stderr, "the symbol file reader refused what the map reader wrote\n");
    std::abort();
  }
  return 0;
}
