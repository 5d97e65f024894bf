// An output is never one of the run's inputs: each input's device and inode, taken when
// its name was looked up, against what an output's path names.

#include <sys/stat.h>

#include "output/output.h"

namespace telvo {

bool names_an_input(const settings &cfg, const store &in, const std::string &path) {
  struct stat out;
  if (stat(path.c_str(), &out) != 0)
    return false;
  // As each input was found when its name was looked up: no input is asked about again.
  auto same = [&](const infile *f) { return f && f->ino == out.st_ino && f->dev == out.st_dev; };
  bool clash = same(cfg.symfile);
  for (const infile *f = in.infiles; f && !clash; f = f->next)
    clash = same(f);
  return clash;
}

} // namespace telvo
