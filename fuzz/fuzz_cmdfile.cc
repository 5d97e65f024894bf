// libFuzzer target: a command file, read through "@". The folder holds one small module
// that the command may name.

#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace telvo;
  static const std::string dir = fuzz::module_folder("cmdfile");
  if (fuzz::names_a_path(data, size))
    return -1;
  fuzz::write_file(dir + "/cmd", data, size);
  fuzz::run_in(dir, {"telvo", "@cmd"}, {"A.xrf"});
  return 0;
}
