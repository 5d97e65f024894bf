// libFuzzer target: the console dialogue. With no arguments the command is read from
// standard input, which here is the input, in the same tree as the argument list's target.

#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace telvo;
  static const auto &dir = fuzz::scratch("console");
  std::string_view text = fuzz::as_text(data, size);
  if (!fuzz::stays_inside(text))
    return -1;
  fuzz::lay_out(dir, fuzz::command_tree());
  fuzz::fs::path in = dir / "stdin";
  fuzz::write_file(in, text);
  if (!std::freopen(in.c_str(), "rb", stdin))
    std::abort();
  fuzz::run_in(dir, {"telvo"});
  if (!std::freopen("/dev/null", "rb", stdin))
    std::abort();
  return 0;
}
