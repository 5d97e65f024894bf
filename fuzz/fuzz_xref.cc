// libFuzzer target: one cross-reference file, read into the store.

#include "fuzz/fuzz_input.h"
#include "readers/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace telvo;
  fuzz::scratch_input input(data, size);
  store st;
  infile *f = fuzz::fresh_infile(st, input.path);
  try {
    getxref(st, f);
  } catch (const fatal_exit &) {
  }
  return 0;
}
