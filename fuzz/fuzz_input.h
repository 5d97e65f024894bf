// Shared by the fuzz targets: the input written to a scratch file, and a fresh run state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "driver/driver.h"

namespace telvo::fuzz {

// One scratch file per process, rewritten for every input.
inline const std::string &scratch_file(const uint8_t *data, size_t size) {
  static std::string path = [] {
    char templ[] = "/tmp/telvo-fuzz-XXXXXX";
    int fd = mkstemp(templ);
    if (fd >= 0)
      close(fd);
    return std::string(templ);
  }();
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  return path;
}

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
