// Shared by the fuzz targets: the input written to a scratch file, and a fresh run state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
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

inline infile *fresh_infile(const std::string &path) {
  init_settings();
  for (symtab *t : {&segsyms, &publicsyms, &publicprocs, &unknowns})
    init_table(t);
  auto *f = store_new<infile>();
  f->name = makename(path);
  f->path = f->name;
  return f;
}

} // namespace telvo::fuzz
