// libFuzzer target: one cross-reference file, read into the store.

#include "fuzz/fuzz_input.h"
#include "readers/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace telvo;
  fuzz::scratch_input input(data, size);
  infile *f = fuzz::fresh_infile(input.path);
  try {
    getxref(f);
  } catch (const fatal_exit &) {
  }
  return 0;
}
