// The site's reach into the file system: which source files its pages may show, how they
// are read, and whether a folder that stands at the site's name may be replaced. A site is
// published: it shows only files under the source folders, and a folder is replaced only
// when it is a site this program wrote and holds nothing else.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base.h"
#include "output/output.h"

namespace telvo {

const char site_marker[] = ".telvo-site";
const char site_marker_head[] = "TELVO site\n";

namespace {

// The marker lists a site's files; no site has more than a few million of them.
constexpr size_t max_marker_bytes = size_t{256} << 20;

// The folders a source may lie in: the one named with -SOURCEDIR first, then those of the
// inputs in command order ("" is the current folder).
std::vector<std::string> source_folders(const settings &cfg, const store &st) {
  std::vector<std::string> dirs;
  auto add = [&](const std::string &d) {
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end())
      dirs.push_back(d);
  };
  std::string srcdir = os_path(cfg.srcdir);
  if (!srcdir.empty())
    add(srcdir.back() == '/' ? srcdir : srcdir + '/');
  auto folder_of = [](const char *path) {
    std::string p = path;
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
  };
  for (const infile *f = st.infiles; f; f = f->next)
    add(folder_of(f->path));
  if (cfg.symfile)
    add(folder_of(cfg.symfile->path));
  return dirs;
}

// path with its symlinks and "." and ".." resolved; empty when it cannot be.
std::string real_path(const std::string &path) {
  std::unique_ptr<char, decltype(&std::free)> r(realpath(path.empty() ? "." : path.c_str(), nullptr),
                                                 std::free);
  return r ? std::string(r.get()) : std::string();
}

bool lies_in(const std::string &real, const std::string &real_dir) {
  if (real_dir == "/")
    return real.size() > 1 && real[0] == '/';
  return real.size() > real_dir.size() + 1 && real.compare(0, real_dir.size(), real_dir) == 0 &&
         real[real_dir.size()] == '/';
}

// A source's name as a path below its folder: relative, its "." steps dropped and each ".."
// taking back a step before it. False for an absolute name and for a ".." that would step
// out of the folder.
bool name_below(const std::string &typed, std::string *below) {
  if (typed.empty() || typed[0] == '/')
    return false;
  std::vector<std::string> steps;
  for (size_t pos = 0; pos <= typed.size();) {
    size_t slash = typed.find('/', pos);
    if (slash == std::string::npos)
      slash = typed.size();
    std::string step = typed.substr(pos, slash - pos);
    pos = slash + 1;
    if (step.empty() || step == ".")
      continue;
    if (step == "..") {
      if (steps.empty())
        return false;
      steps.pop_back();
    } else {
      steps.push_back(std::move(step));
    }
  }
  if (steps.empty())
    return false;
  below->clear();
  for (const std::string &s : steps) {
    if (!below->empty())
      below->push_back('/');
    below->append(s);
  }
  return true;
}

// Opens path for reading without waiting (a FIFO or a device would) and without making it
// a controlling terminal; -1 when it cannot be opened.
int open_no_wait(int dirfd, const char *path, int flags = 0) {
  return openat(dirfd, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
}

// Reads the regular file open on fd whole, when it holds at most cap bytes.
bool read_bounded(int fd, uint64_t cap, std::string *bytes, const struct stat *want = nullptr) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > cap)
    return false;
  if (want && (st.st_dev != want->st_dev || st.st_ino != want->st_ino))
    return false; // swapped since it was found
  bytes->clear();
  bytes->reserve(static_cast<size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    if (bytes->size() + static_cast<size_t>(n) > cap)
      return false; // grew past the cap while read
    bytes->append(chunk, static_cast<size_t>(n));
  }
}

struct fd_closer {
  int fd;
  ~fd_closer() {
    if (fd >= 0)
      close(fd);
  }
};

// Where the folder at the site's name leads (through symlinks), and its parent.
std::string site_folder(const settings &cfg) {
  std::string disk = os_path(html_path(cfg));
  while (disk.size() > 1 && disk.back() == '/')
    disk.pop_back();
  return disk;
}

} // namespace

bool read_source(const site_source &src, std::string *bytes) {
  fd_closer f{open_no_wait(AT_FDCWD, src.path.c_str())};
  struct stat want {};
  want.st_dev = src.dev;
  want.st_ino = src.ino;
  return f.fd >= 0 && read_bounded(f.fd, max_source_bytes, bytes, &want);
}

std::vector<site_source> find_site_sources(const settings &cfg, const store &st,
                                           std::vector<const char *> *not_shown) {
  std::vector<const char *> names;
  for (const fnode *n = file_names(st); n; n = n->next)
    names.push_back(n->name);
  std::sort(names.begin(), names.end(),
            [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
  std::vector<std::string> dirs = source_folders(cfg, st), real_dirs;
  for (std::string &d : dirs) {
    // The folder as it is on disk, whatever the case of its name as typed.
    std::string disk;
    if (!d.empty() && find_path(cfg.folders, d.substr(0, d.size() - 1), &disk, true))
      d = disk + '/';
    real_dirs.push_back(real_path(d));
  }
  std::string real_site = real_path(site_folder(cfg));
  std::vector<site_source> found_sources;
  for (const char *name : names) {
    std::string below, found;
    bool ok = false;
    struct stat seen {};
    if (name_below(os_path(name), &below)) {
      for (size_t i = 0; !ok && i < dirs.size(); i++) {
        if (real_dirs[i].empty() || !find_path(cfg.folders, dirs[i] + below, &found))
          continue;
        // Only what lies below the folder once every link is followed, and never a page
        // of the site about to be replaced.
        std::string real = real_path(found);
        if (real.empty() || !lies_in(real, real_dirs[i]) ||
            (!real_site.empty() && (real == real_site || lies_in(real, real_site))))
          continue;
        fd_closer f{open_no_wait(AT_FDCWD, found.c_str())};
        ok = f.fd >= 0 && fstat(f.fd, &seen) == 0 && S_ISREG(seen.st_mode) &&
             static_cast<uint64_t>(seen.st_size) <= max_source_bytes;
      }
    }
    if (ok)
      found_sources.push_back({name, found, seen.st_dev, seen.st_ino});
    else if (not_shown)
      not_shown->push_back(name);
  }
  return found_sources;
}

std::string site_marker_text(const std::vector<std::string> &files) {
  std::string text = site_marker_head;
  for (const std::string &f : files) {
    text += f;
    text += '\n';
  }
  return text;
}

namespace {

// Whether the folder dir may be replaced by a new site: it is empty, or it holds the
// marker and nothing but regular files the marker lists.
bool replaceable_site(const std::string &dir) {
  fd_closer d{open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0)
    return false;
  int dup_fd = dup(d.fd);
  if (dup_fd < 0)
    return false;
  std::unique_ptr<DIR, int (*)(DIR *)> list(fdopendir(dup_fd), closedir);
  if (!list) {
    close(dup_fd);
    return false;
  }
  std::vector<std::string> entries;
  while (dirent *e = readdir(list.get())) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      entries.emplace_back(e->d_name);
  }
  if (entries.empty())
    return true;
  std::string marker;
  {
    fd_closer m{open_no_wait(d.fd, site_marker, O_NOFOLLOW)};
    if (m.fd < 0 || !read_bounded(m.fd, max_marker_bytes, &marker) ||
        marker.compare(0, std::strlen(site_marker_head), site_marker_head) != 0)
      return false;
  }
  std::set<std::string_view> listed;
  for (size_t pos = std::strlen(site_marker_head); pos < marker.size();) {
    size_t nl = marker.find('\n', pos);
    if (nl == std::string::npos)
      break;
    listed.insert(std::string_view(marker).substr(pos, nl - pos));
    pos = nl + 1;
  }
  for (const std::string &name : entries) {
    struct stat st;
    if (name != site_marker && !listed.count(name))
      return false;
    if (fstatat(d.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      return false;
  }
  return true;
}

} // namespace

void check_html_path(const settings &cfg) {
  std::string disk = site_folder(cfg);
  struct stat st;
  if (stat(disk.c_str(), &st) != 0)
    return;
  if (!S_ISDIR(st.st_mode))
    error("Cannot Open: %s ", html_path(cfg).c_str());
  // Replacing a folder removes it: only a site this program wrote is fair game.
  if (!replaceable_site(disk))
    error("Not a TELVO HTML report, not replaced: %s", html_path(cfg).c_str());
  // What would stop the swap at the end is found now, before any output is touched: a
  // mount point, or a folder of another user's in a sticky folder.
  std::string real = real_path(disk);
  std::string parent = real.substr(0, std::max<size_t>(real.rfind('/'), 1));
  struct stat up;
  if (real.empty() || real == "/" || stat(parent.c_str(), &up) != 0 || up.st_dev != st.st_dev ||
      ((up.st_mode & S_ISVTX) && geteuid() != 0 && st.st_uid != geteuid() &&
       up.st_uid != geteuid()))
    error("Cannot Replace HTML Folder, %s", html_path(cfg).c_str());
}

void refuse_site_holding_inputs(const settings &cfg, const store &in) {
  if (!cfg.dohtml)
    return;
  std::string real_site = real_path(site_folder(cfg));
  if (real_site.empty())
    return; // no folder yet: nothing in it
  auto inside = [&](const std::string &path) {
    std::string real = real_path(path);
    return !real.empty() && (real == real_site || lies_in(real, real_site));
  };
  auto check = [&](const infile *f) {
    if (f && inside(f->path))
      error("HTML Folder holds an input file, %s", html_path(cfg).c_str());
  };
  check(cfg.symfile);
  for (const infile *f = in.infiles; f; f = f->next)
    check(f);
  if (!cfg.srcdir.empty() && inside(os_path(cfg.srcdir)))
    error("HTML Folder holds an input file, %s", html_path(cfg).c_str());
  // A hard link to an input among the site's files.
  fd_closer d{open(real_site.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0)
    return;
  int dup_fd = dup(d.fd);
  std::unique_ptr<DIR, int (*)(DIR *)> list(dup_fd < 0 ? nullptr : fdopendir(dup_fd), closedir);
  if (!list) {
    if (dup_fd >= 0)
      close(dup_fd);
    return;
  }
  while (dirent *e = readdir(list.get())) {
    struct stat st;
    if (fstatat(d.fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    auto same = [&](const infile *f) { return f && f->ino == st.st_ino && f->dev == st.st_dev; };
    bool clash = same(cfg.symfile);
    for (const infile *f = in.infiles; f && !clash; f = f->next)
      clash = same(f);
    if (clash)
      error("HTML Folder holds an input file, %s", html_path(cfg).c_str());
  }
}

} // namespace telvo
