// libFuzzer target: the argument list, split at newlines, run in a small tree of modules,
// folders that differ only in letter case, a command file and existing reports. Names may
// hold folder separators as long as they stay inside the tree.

#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace telvo;
  static const auto &dir = fuzz::scratch("cmdline");
  std::string_view text = fuzz::as_text(data, size);
  if (!fuzz::stays_inside(text))
    return -1;
  fuzz::lay_out(dir, fuzz::command_tree());
  fuzz::run_in(dir, fuzz::split_args(text));
  return 0;
}
