// libFuzzer target: a linker symbol file, read after a small cross-reference module.

#include "fuzz/fuzz_input.h"
#include "readers/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace telvo;
  fuzz::scratch_input input(data, size);
  infile *f = fuzz::fresh_infile(input.path);
  for (const char *name : {"START", "COUNT"})
    add_table(name, &publicsyms);
  add_table("CODE", &segsyms);
  add_table("MAIN", &publicprocs);
  try {
    getsyms(f);
  } catch (const fatal_exit &) {
  }
  return 0;
}
