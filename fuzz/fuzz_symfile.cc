// libFuzzer target: a linker symbol file, read after a small cross-reference module.

#include "fuzz/fuzz_input.h"
#include "readers/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace telvo;
  static const std::string path = (fuzz::scratch("symfile") / "P.sym").string();
  fuzz::write_file(path, fuzz::as_text(data, size));
  infile *f = fuzz::fresh_infile(path);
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
