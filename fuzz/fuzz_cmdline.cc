// libFuzzer target: the argument list. The input is split into arguments at newlines;
// the run happens in a scratch folder that holds one small module and a symbol file.

#include <filesystem>
#include <vector>

#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace telvo;
  static const std::string dir = [] {
    char templ[] = "/tmp/telvo-fuzz-dir-XXXXXX";
    std::string d = mkdtemp(templ) ? templ : "/tmp";
    FILE *f = std::fopen((d + "/A.xrf").c_str(), "wb");
    if (f) {
      std::fputs("X V G A.ASM % % 1\r\n%\r\nX 2 % % A.ASM\r\n", f);
      std::fclose(f);
    }
    return d;
  }();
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
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::filesystem::current_path(dir);
  run_main(static_cast<int>(args.size()), argv.data());
  return 0;
}
