// libFuzzer target: the argument list. The input is split into arguments at newlines;
// the run happens in a folder that holds one small module.

#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace telvo;
  static const std::string dir = fuzz::module_folder("cmdline");
  if (fuzz::names_a_path(data, size))
    return -1;
  std::vector<std::string> args = {"telvo"};
  std::string cur;
  for (size_t i = 0; i < size; i++) {
    char c = static_cast<char>(data[i]);
    if (c == '\n') {
      args.push_back(cur);
      cur.clear();
    } else if (c != '\0') {
      cur += c;
    }
  }
  args.push_back(cur);
  fuzz::run_in(dir, args, {"A.xrf"});
  return 0;
}
