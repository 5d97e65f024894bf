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

// The entry of dir that equals name but for letter case and passes the test; the first
// in byte order when several do, so that the choice never depends on directory order.
bool match_entry(const std::string &dir, const std::string &name, bool (*test)(const std::string &),
                 std::string *found) {
  std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.empty() ? "." : dir.c_str()), closedir);
  if (!d)
    return false;
  std::vector<std::string> hits;
  while (dirent *e = readdir(d.get()))
    if (same_folded(name, e->d_name) && test(join(dir, e->d_name)))
      hits.push_back(e->d_name);
  if (hits.empty())
    return false;
  *found = join(dir, *std::min_element(hits.begin(), hits.end()));
  return true;
}

// Finds the readable file that path names, each component taken exactly when it exists
// so and else matched without regard to letter case.
bool find_file(const std::string &typed, std::string *found) {
  std::string path = os_path(typed);
  if (readable_file(path)) {
    *found = path;
    return true;
  }
  std::string cur = path[0] == '/' ? "/" : "";
  size_t pos = 0;
  for (;;) {
    size_t slash = path.find('/', pos);
    std::string comp = path.substr(pos, slash == std::string::npos ? slash : slash - pos);
    bool last = slash == std::string::npos;
    if (last) {
      std::string exact = join(cur, comp);
      if (readable_file(exact)) {
        *found = exact;
        return true;
      }
      return !comp.empty() && match_entry(cur, comp, readable_file, found);
    }
    if (!comp.empty()) {
      std::string exact = join(cur, comp);
      if (comp == "." || comp == ".." || is_dir(exact))
        cur = exact;
      else if (!match_entry(cur, comp, is_dir, &cur))
        return false;
    }
    pos = slash + 1;
  }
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
  store &st = *run_store;
  auto *f = store_new<infile>(st);
  std::string path;
  f->name = makename(st, make_input_name(name, &path));
  f->path = makename(st, path);
  init_table(&f->procs);
  init_table(&f->locals);
  if (!symfile_done) {
    symfile = f;
  } else {
    f->next = st.infiles;
    st.infiles = f;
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
