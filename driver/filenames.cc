// Input names to tested paths, the report path, and the input-file list.
// Names are typed in the design's case-blind, '\'-separated form; here they meet a
// case-sensitive file system with '/' as its separator.

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "driver/driver.h"

namespace telvo {

namespace {

// Only a regular file counts: a directory, a pipe or a device is not an input file.
bool readable_file(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  // Opening tells more than the permission bits: it also holds for root.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return false;
  close(fd);
  return true;
}

bool is_dir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool same_folded(const std::string &a, const char *b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; i++) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z')
      x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z')
      y = static_cast<char>(y - 'a' + 'A');
    if (x != y)
      return false;
  }
  return i == a.size() && !b[i];
}

std::string join(const std::string &dir, const std::string &name) {
  if (dir.empty())
    return name;
  return dir.back() == '/' ? dir + name : dir + '/' + name;
}

// The entries of dir that equal name but for letter case and pass the test, in byte order,
// so that the choice never depends on directory order.
std::vector<std::string> case_variants(const std::string &dir, const std::string &name,
                                       bool (*test)(const std::string &)) {
  std::vector<std::string> hits;
  std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.empty() ? "." : dir.c_str()), closedir);
  if (!d)
    return hits;
  while (dirent *e = readdir(d.get()))
    if (same_folded(name, e->d_name) && test(join(dir, e->d_name)))
      hits.push_back(join(dir, e->d_name));
  std::sort(hits.begin(), hits.end());
  return hits;
}

// The readable file that the components from comps[i] on name under dir. Each component is
// taken exactly when it exists so, and else each of its case variants in turn: a folder
// whose variant does not hold the rest does not end the search.
bool find_under(const std::string &dir, const std::vector<std::string> &comps, size_t i,
                std::string *found) {
  const std::string &comp = comps[i];
  std::string exact = join(dir, comp);
  if (i + 1 == comps.size()) {
    if (readable_file(exact)) {
      *found = exact;
      return true;
    }
    if (comp.empty())
      return false;
    std::vector<std::string> files = case_variants(dir, comp, readable_file);
    if (files.empty())
      return false;
    *found = files.front();
    return true;
  }
  if (comp.empty())
    return find_under(dir, comps, i + 1, found);
  if (comp == "." || comp == "..")
    return find_under(exact, comps, i + 1, found);
  std::vector<std::string> dirs;
  if (is_dir(exact))
    dirs.push_back(exact);
  for (auto &d : case_variants(dir, comp, is_dir))
    if (d != exact)
      dirs.push_back(std::move(d));
  for (const auto &d : dirs)
    if (find_under(d, comps, i + 1, found))
      return true;
  return false;
}

// Finds the readable file that path names, exactly when it exists so and else without
// regard to letter case.
bool find_file(const std::string &typed, std::string *found) {
  std::string path = os_path(typed);
  if (readable_file(path)) {
    *found = path;
    return true;
  }
  std::vector<std::string> comps;
  for (size_t pos = 0;;) {
    size_t slash = path.find('/', pos);
    comps.push_back(path.substr(pos, slash == std::string::npos ? slash : slash - pos));
    if (slash == std::string::npos)
      break;
    pos = slash + 1;
  }
  return find_under(path[0] == '/' ? "/" : "", comps, path[0] == '/' ? 1 : 0, found);
}

// The report path may be used when it names nothing yet or something this process may
// write to. Opening for writing (without truncating) answers that even for root, for
// whom the permission bits say nothing.
bool may_write(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return true;
  if (S_ISDIR(st.st_mode))
    return false;
  int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return false;
  close(fd);
  return true;
}

} // namespace

std::string os_path(const std::string &path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

void add_infile(const std::string &name) {
  auto *f = store_new<infile>();
  std::string path;
  f->name = makename(make_input_name(name, &path));
  f->path = makename(path);
  init_table(&f->procs);
  init_table(&f->locals);
  if (!symfile_done) {
    symfile = f;
  } else {
    f->next = infiles;
    infiles = f;
  }
  symfile_done = true;
}

std::string make_input_name(const std::string &name, std::string *opened) {
  if (name.size() > max_input_name)
    error("Name too long: %s ", name.c_str());
  // A '.' anywhere, even in "..", means the name already has its extension.
  std::string shown = name;
  if (name.find('.') == std::string::npos)
    shown += symfile_done ? ".xrf" : ".sym";
  if (find_file(shown, opened))
    return shown;
  if (shown != name && find_file(name, opened))
    return name;
  error("Cannot open:%s ", name.c_str());
}

void make_output_name(std::string *dest, const std::string &name, const char *ext) {
  *dest = name.substr(0, name.find('.')) + ext;
  if (!may_write(os_path(*dest)))
    error("Cannot Open: %s ", dest->c_str());
}

infile *reverse_infiles(infile *head) {
  infile *prev = nullptr;
  while (head) {
    infile *next = head->next;
    head->next = prev;
    prev = head;
    head = next;
  }
  return prev;
}

} // namespace telvo
