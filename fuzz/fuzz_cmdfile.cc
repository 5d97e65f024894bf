// libFuzzer target: a command file, read through "@", in the same tree as the argument
// list's target.

#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace telvo;
  static const auto &dir = fuzz::scratch("cmdfile");
  std::string_view text = fuzz::as_text(data, size);
  if (!fuzz::stays_inside(text))
    return -1;
  fuzz::lay_out(dir, fuzz::command_tree());
  fuzz::write_file(dir / "cmd", text);
  fuzz::run_in(dir, {"telvo", "@cmd"});
  return 0;
}
