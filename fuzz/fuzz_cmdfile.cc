// libFuzzer target: a command file, read through "@". The folder holds one small module
// that the command may name.

#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace telvo;
  static const std::string dir = [] {
    std::string d = fuzz::fuzz_folder("cmdfile");
    const char module[] = "X V G A.ASM % % 1\r\n%\r\nX 2 % % A.ASM\r\n";
    fuzz::write_file(d + "/A.xrf", reinterpret_cast<const uint8_t *>(module), sizeof module - 1);
    return d;
  }();
  if (fuzz::names_a_path(data, size))
    return -1;
  fuzz::write_file(dir + "/cmd", data, size);
  fuzz::run_in(dir, {"telvo", "@cmd"}, {"A.xrf"});
  return 0;
}
