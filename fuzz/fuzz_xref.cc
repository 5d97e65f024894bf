// libFuzzer target: one cross-reference file, read into the store.

#include "fuzz/fuzz_input.h"
#include "read/read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace telvo;
  static const std::string path = (fuzz::scratch("xref") / "A.xrf").string();
  fuzz::write_file(path, fuzz::as_text(data, size));
  store st;
  infile *f = fuzz::fresh_infile(st, path);
  try {
    getxref(st, f);
  } catch (const fatal_exit &) {
  }
  return 0;
}
