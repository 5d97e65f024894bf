// Shared by the fuzz targets: the input written to a scratch file, and a fresh run state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <unistd.h>

#include "driver/driver.h"

namespace telvo::fuzz {

// The input as a file for the length of one run: written when made, removed when gone,
// since libFuzzer may end the process without running exit handlers.
struct scratch_input {
  std::string path;
  scratch_input(const uint8_t *data, size_t size) {
    char templ[] = "/tmp/telvo-fuzz-XXXXXX";
    int fd = mkstemp(templ);
    if (fd < 0)
      std::abort();
    path = templ;
    for (size_t done = 0; done < size;) {
      ssize_t n = write(fd, data + done, size - done);
      if (n <= 0)
        std::abort();
      done += static_cast<size_t>(n);
    }
    close(fd);
  }
  ~scratch_input() { std::remove(path.c_str()); }
};

// A folder of this target's own under the system's temporary folder, the same for every
// run of the target so that none piles up.
inline std::string fuzz_folder(const char *target) {
  auto dir = std::filesystem::temp_directory_path() / (std::string("telvo-fuzz-") + target);
  std::filesystem::create_directories(dir);
  return dir.string();
}

inline void write_file(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f)
    std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
}

// A folder holding one small module, A.xrf, that a fuzzed command may name.
inline std::string module_folder(const char *target) {
  std::string d = fuzz_folder(target);
  const char module[] = "X V G A.ASM % % 1\r\n%\r\nX 2 % % A.ASM\r\n";
  write_file(d + "/A.xrf", reinterpret_cast<const uint8_t *>(module), sizeof module - 1);
  return d;
}

// A path in the input could make the run write anywhere; such inputs are not run.
inline bool names_a_path(const uint8_t *data, size_t size) {
  for (size_t i = 0; i < size; i++)
    if (data[i] == '/' || data[i] == '\\')
      return true;
  return false;
}

// The whole program on args, in dir; afterwards everything the run wrote is removed, so
// that only the files named in keep stay for the next input.
inline void run_in(const std::string &dir, std::vector<std::string> args,
                   const std::vector<std::string> &keep) {
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::filesystem::current_path(dir);
  run_main(static_cast<int>(args.size()), argv.data());
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
    bool kept = false;
    for (const auto &k : keep)
      kept = kept || e.path().filename() == k;
    if (!kept)
      std::filesystem::remove_all(e.path(), ec);
  }
}

inline infile *fresh_infile(store &st, const std::string &path) {
  reset_command_state();
  auto *f = store_new<infile>(st);
  f->name = makename(st, path);
  f->path = f->name;
  return f;
}

} // namespace telvo::fuzz
