// libFuzzer target: the argument list. The input is split into arguments at newlines;
// the run happens in a scratch folder that holds one small module.

#include <filesystem>
#include <vector>

#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace telvo;
  static const std::string dir = [] {
    // One folder for every run of this target, so that none piles up in /tmp.
    std::string d = (std::filesystem::temp_directory_path() / "telvo-fuzz-cmdline").string();
    std::filesystem::create_directories(d);
    FILE *f = std::fopen((d + "/A.xrf").c_str(), "wb");
    if (f) {
      std::fputs("X V G A.ASM % % 1\r\n%\r\nX 2 % % A.ASM\r\n", f);
      std::fclose(f);
    }
    return d;
  }();
  // Paths stay inside the folder: a report may be written under any name it is given.
  for (size_t i = 0; i < size; i++)
    if (data[i] == '/' || data[i] == '\\')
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
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::filesystem::current_path(dir);
  run_main(static_cast<int>(args.size()), argv.data());
  // Whatever the command wrote (reports under any name) goes; the module stays.
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename() != "A.xrf")
      std::filesystem::remove_all(e.path(), ec);
  return 0;
}
