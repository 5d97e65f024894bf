// libFuzzer target: one cross-reference file, read into the store.

#include "fuzz/fuzz_input.h"
#include "readers/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace telvo;
  infile *f = fuzz::fresh_infile(fuzz::scratch_file(data, size));
  try {
    getxref(f);
  } catch (const fatal_exit &) {
  }
  return 0;
}
