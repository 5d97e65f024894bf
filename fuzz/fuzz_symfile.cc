// libFuzzer target: a linker symbol file, read after a small cross-reference module.

#include "fuzz/fuzz_input.h"
#include "read/read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace telvo;
  static const std::string path = (fuzz::scratch("symfile") / "P.sym").string();
  fuzz::write_file(path, fuzz::as_text(data, size));
  store st;
  infile *f = fuzz::fresh_infile(st, path);
  for (const char *name : {"START", "COUNT"})
    add_table(st, name, &st.publicsyms);
  add_table(st, "CODE", &st.segsyms);
  add_table(st, "MAIN", &st.publicprocs);
  try {
    getsyms(st, f);
  } catch (const fatal_exit &) {
  }
  return 0;
}
