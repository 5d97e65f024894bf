// Names as typed to paths on disk: case-blind lookup with each folder listed once, and
// whether an output path may be written. Names are typed in the design's case-blind,
// '\'-separated form; here they meet a case-sensitive file system with '/' as its separator.

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "base/base.h"

namespace telvo {

namespace {

// Only a regular file counts: a directory, a pipe or a device is not an input file. What is
// opened is what is judged, and without waiting: a FIFO put in the file's place must not
// hang the run.
// *seen, unless null, receives what was judged.
bool readable_file(const std::string &path, struct stat *seen) {
  // Opening tells more than the permission bits: it also holds for root.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  if (ok && seen)
    *seen = st;
  return ok;
}

bool is_dir(const std::string &path, struct stat *seen) {
  struct stat st;
  bool ok = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (ok && seen)
    *seen = st;
  return ok;
}

using judge = bool (*)(const std::string &, struct stat *);

std::string folded(std::string s) {
  upper(&s);
  return s;
}

std::string join(const std::string &dir, const std::string &name) {
  if (dir.empty())
    return name;
  return dir.back() == '/' ? dir + name : dir + '/' + name;
}


using folder_index = std::unordered_map<std::string, std::vector<std::string>>;

// name's variants in a folder's index, or null where it holds none.
const std::vector<std::string> *variants_in(const folder_index &index, const std::string &name) {
  auto hit = index.find(folded(name));
  return hit == index.end() ? nullptr : &hit->second;
}

// Without a cache, the listing lives only as long as the lookup: kept in *scratch.
const std::vector<std::string> *case_variants(folder_cache *cache, folder_cache &scratch,
                                              const std::string &dir, const std::string &name) {
  auto &folders = cache ? cache->folders : scratch.folders;
  auto it = folders.find(dir);
  if (it == folders.end()) {
    folder_index index;
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.empty() ? "." : dir.c_str()), closedir);
    if (d)
      while (dirent *e = readdir(d.get()))
        index[folded(e->d_name)].push_back(e->d_name);
    for (auto &entry : index)
      std::sort(entry.second.begin(), entry.second.end());
    it = folders.emplace(dir, std::move(index)).first;
  }
  return variants_in(it->second, name);
}

// Resolves comps[i..] below cur: at each level the name as typed first, then every entry
// that matches it without regard to case, in byte order; the first full match wins. The
// path as typed, already refused, is not asked about again.
bool resolve(folder_cache *cache, const std::string &cur, const std::vector<std::string> &comps,
             size_t i, judge want, const std::string &refused, std::string *found,
             struct stat *seen) {
  const std::string &comp = comps[i];
  bool last = i + 1 == comps.size();
  if (!last && (comp.empty() || comp == "." || comp == ".."))
    return resolve(cache, comp.empty() ? cur : join(cur, comp), comps, i + 1, want, refused,
                   found, seen);
  if (comp.empty())
    return false;
  auto try_entry = [&](const std::string &name) {
    std::string path = join(cur, name);
    if (last) {
      if (path == refused || !want(path, seen))
        return false;
      *found = path;
      return true;
    }
    return is_dir(path, nullptr) &&
           resolve(cache, path, comps, i + 1, want, refused, found, seen);
  };
  if (try_entry(comp))
    return true;
  folder_cache scratch;
  if (const auto *variants = case_variants(cache, scratch, cur, comp))
    for (const std::string &name : *variants)
      if (name != comp && try_entry(name))
        return true;
  return false;
}

// Finds the readable file that path names, each component taken exactly when it exists
// so and else matched without regard to letter case.
} // namespace

bool find_path(folder_cache *cache, const std::string &typed, std::string *found, bool want_dir,
               struct stat *seen) {
  judge want = want_dir ? is_dir : readable_file;
  std::string path = os_path(typed);
  while (want_dir && path.size() > 1 && path.back() == '/')
    path.pop_back();
  if (path.empty())
    return false;
  // Where the current folder has been listed already and holds the name only in other
  // letter cases, asking for it as typed would only fail: one failed open an input file
  // when none of the names match the files' case, thousands in a big program.
  bool listed_otherwise = false;
  if (cache && path.find('/') == std::string::npos) {
    if (auto dir = cache->folders.find(""); dir != cache->folders.end()) {
      const std::vector<std::string> *variants = variants_in(dir->second, path);
      listed_otherwise =
          variants && std::find(variants->begin(), variants->end(), path) == variants->end();
    }
  }
  if (!listed_otherwise && want(path, seen)) {
    *found = path;
    return true;
  }
  std::vector<std::string> comps;
  size_t pos = path[0] == '/' ? 1 : 0;
  for (;;) {
    size_t slash = path.find('/', pos);
    comps.push_back(path.substr(pos, slash == std::string::npos ? slash : slash - pos));
    if (slash == std::string::npos)
      break;
    pos = slash + 1;
  }
  return resolve(cache, path[0] == '/' ? "/" : "", comps, 0, want, path, found, seen);
}

// An output path may be used when it names nothing yet or something this process may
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

std::string os_path(const std::string &path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

// Letters a to z only: names are bytes, and no locale decides what else is a letter.
void upper(std::string *s) {
  for (char &c : *s)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
}

} // namespace telvo
