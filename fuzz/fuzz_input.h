// Shared by the fuzz targets: each process's own scratch folder, the files a run starts
// with, the guard that keeps fuzzed paths inside that folder, and the whole program run there.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "app/app.h"

namespace telvo::fuzz {

namespace fs = std::filesystem;


// A folder of this process's own, made under the folder the fuzzer started in and named
// after the target and the process id, so that workers (-jobs, -workers, -fork) never share
// one. It goes when the process exits; a worker that crashed leaves it behind, which is
// what one wants when looking at the crash.
struct scratch_folder {
  fs::path dir;
  explicit scratch_folder(const char *target) {
    dir = fs::current_path() / ("telvo-fuzz-" + std::string(target) + "-" +
                                std::to_string(static_cast<long>(getpid())));
    fs::create_directories(dir);
  }
  ~scratch_folder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

inline const fs::path &scratch(const char *target) {
  static scratch_folder folder(target);
  return folder.dir;
}

inline void write_file(const fs::path &path, std::string_view data) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f)
    std::abort();
  if (std::fwrite(data.data(), 1, data.size(), f) != data.size())
    std::abort();
  std::fclose(f);
}

// A file or folder that a run starts with; a path ending in '/' is a folder, a path with
// link_to is a symbolic link to that (relative) path, and one with null_device is a device
// like /dev/null (left out where devices cannot be made).
struct seed_file {
  const char *path;
  std::string_view data;
  const char *link_to = nullptr;
  bool null_device = false;
};

// Empties dir and lays out files in it.
inline void lay_out(const fs::path &dir, const std::vector<seed_file> &files) {
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(dir, ec))
    fs::remove_all(e.path(), ec);
  for (const auto &f : files) {
    std::string_view p = f.path;
    if (p.back() == '/') {
      fs::create_directories(dir / p.substr(0, p.size() - 1));
    } else if (f.link_to) {
      fs::create_symlink(f.link_to, dir / p);
    } else if (f.null_device) {
      mknod((dir / p).c_str(), S_IFCHR | 0666, makedev(1, 3));
    } else {
      fs::create_directories((dir / p).parent_path());
      write_file(dir / p, f.data);
    }
  }
}

// The tree that the command-language targets run in: modules and a symbol file at the
// top and in folders whose names differ only in letter case, a command file, an existing
// report, and a folder where a report would go.
inline const std::vector<seed_file> &command_tree() {
  static const std::vector<seed_file> files = {
      {"A.xrf", "CODE S G A.ASM % % 1\r\nMAIN P G A.ASM CODE % 2\r\n%\r\nTICK 5 CODE MAIN A.ASM\r\n"},
      {"P.sym", "CODE 10\r\nMAIN 12\r\nTICK 30\r\n"},
      {"Lib/b.XRF", "TICK L G B.ASM CODE % 3\r\n%\r\nMAIN 4 CODE % B.ASM\r\n"},
      {"lib/Deep/C.xrf", "#C.INC\r\nLOCAL L M CODE % 1\r\n%\r\nLOCAL 2 CODE %\r\n"},
      {"lib/make.cmd", "R = P A lib\\b -NR;\r\n"},
      {"UP/Mod.Xrf", "#M.ASM\r\nM L M CODE % 1\r\n%\r\nMAIN 9 CODE %\r\n"},
      {"OLD.rpt", "an earlier report\r\n"},
      {"Out/", ""},
      {"Dir.rpt/", ""},
      {"Ln.rpt", "", "OLD.rpt"},       // a report reached through a link
      {"Gone.rpt", "", "Out/New.rpt"}, // a link to a report not yet written
      {"LnLib", "", "lib"},            // a folder reached through a link
      {"Loop.rpt", "", "Loop.rpt"},    // a link that leads nowhere
      {"Null.rpt", "", nullptr, true}, // a report that is a device, written in place
  };
  return files;
}

// Fuzzed names may hold folder separators, but never lead out of the scratch folder. A
// separator must follow a character that a folder name ends with, so no name is absolute,
// and within each run of name characters the ".." components never climb above where the
// run began. Any name the program opens is such runs glued together by other characters,
// each glue making a component of its own, so it stays inside too.
inline bool stays_inside(std::string_view data) {
  auto name_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.';
  };
  int depth = 0;
  std::string comp;
  for (size_t i = 0; i <= data.size(); i++) {
    char c = i < data.size() ? data[i] : ' ';
    if (name_char(c)) {
      comp += c;
      continue;
    }
    bool sep = c == '/' || c == '\\';
    if (sep && comp.empty() && (i == 0 || !name_char(data[i - 1])) &&
        (i == 0 || (data[i - 1] != '/' && data[i - 1] != '\\')))
      return false;
    if (comp == "..")
      depth--;
    else if (!comp.empty() && comp != ".")
      depth++;
    if (depth < 0)
      return false;
    comp.clear();
    if (!sep)
      depth = 0;
  }
  return true;
}

// A file's size and a 64-bit hash of its bytes, read in big steps through one buffer
// kept for the process: a run's folder holds files of several megabytes, and the fuzzer
// reads the folder twice a run. Fresh buffers each time cost more than the run.
inline std::string fingerprint(const fs::path &path, bool by_content) {
  static std::vector<char> buf(1 << 20);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return "unreadable";
  // A file of megabytes (a padded input, a big report) is told by its inode, size and
  // time of change instead: a run that changes a file either renames a new one over it
  // or writes it in place, and either changes those. Hashing it twice a run cost more
  // than the run.
  struct stat st;
  if (!by_content && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > (1 << 20)) {
    close(fd);
    return std::to_string(st.st_size) + ":" + std::to_string(st.st_ino) + ":" +
           std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
  }
  uint64_t h = 1469598103934665603ull; // FNV-1a over the hashes of the steps
  size_t size = 0;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    size += static_cast<size_t>(n);
    h = (h ^ std::hash<std::string_view>{}(std::string_view(buf.data(), static_cast<size_t>(n)))) *
        1099511628211ull;
  }
  close(fd);
  return std::to_string(size) + ":" + std::to_string(h);
}

// A regular file's bytes; empty for anything else.
inline std::string read_whole(const fs::path &path) {
  std::string bytes;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  struct stat st;
  if (fd < 0)
    return bytes;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char chunk[65536];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
      bytes.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return bytes;
}

// Every file under dir, by path, with its fingerprint (a link: its target).
// by_content: every file by its bytes, for comparing two runs' files; else a big file by
// its inode and time of change, enough to tell what one run changed.
inline std::map<std::string, std::string> snapshot(const fs::path &dir, bool by_content = false) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::end(it); it.increment(ec)) {
    if (ec)
      break;
    // Lexically: fs::relative would resolve links and file a link under its target.
    std::string path = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) {
      files[path] = "-> " + fs::read_symlink(it->path()).string();
      continue;
    }
    if (it->is_directory()) {
      files[path + "/"] = "";
      continue;
    }
    files[path] = fingerprint(it->path(), by_content);
  }
  return files;
}

// What a run may do to its folder: a complete run writes its report, and beside it only
// what the options add under the report's own name (NAME.json, NAME.db, the site
// NAME.html/); a failed run leaves every file as it was, an earlier report included, and
// no stray file.
inline void check_changes(const std::map<std::string, std::string> &before,
                          const std::map<std::string, std::string> &after, int status) {
  std::vector<std::string> changed;
  for (const auto &[path, bytes] : after) {
    auto it = before.find(path);
    if (it == before.end() || it->second != bytes)
      changed.push_back(path);
  }
  for (const auto &[path, bytes] : before)
    if (!after.count(path))
      changed.push_back(path);
  auto ends_with = [](const std::string &s, std::string_view end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
  };
  // The report may be a link or a device, so the file that changes need not bear the
  // report's name, while NAME.json, NAME.db and NAME.html/ always do: a complete run
  // changes at most one report and the outputs of one name, and removes nothing.
  size_t reports = 0;
  std::set<std::string> stems;
  bool reports_only = true;
  // A site behind a link (NAME.html -> FOLDER) is written in the folder the link names.
  std::map<std::string, std::string> linked_sites;
  for (const auto &[path, bytes] : after)
    if (ends_with(path, ".html") && bytes.rfind("-> ", 0) == 0)
      linked_sites[bytes.substr(3)] = path.substr(0, path.size() - 5);
  for (const auto &p : changed) {
    if (auto it = linked_sites.find(p.substr(0, p.find('/'))); it != linked_sites.end()) {
      stems.insert(it->second);
      continue;
    }
    size_t site = p.find(".html/");
    if (!after.count(p) && site == std::string::npos)
      reports_only = false; // a new site replaces the old one's pages, nothing else goes
    else if (!after.count(p))
      stems.insert(p.substr(0, site));
    else if (ends_with(p, ".rpt"))
      reports++;
    else if (ends_with(p, ".json"))
      stems.insert(p.substr(0, p.size() - 5));
    else if (ends_with(p, ".db"))
      stems.insert(p.substr(0, p.size() - 3));
    else if (site != std::string::npos)
      stems.insert(p.substr(0, site));
    else
      reports_only = false;
  }
  reports_only = reports_only && reports <= 1 && stems.size() <= 1;
  bool ok = status == 0 ? changed.empty() || reports_only : changed.empty();
  if (!ok) {
    std::fprintf(stderr, "run with status %d changed:", status);
    for (const auto &p : changed)
      std::fprintf(stderr, " %s", p.c_str());
    std::fprintf(stderr, "\n");
    std::abort();
  }
}

// Which allocation and which write to the report of the run fail (0: none); the faults
// are armed only around the run itself, so that the target's own work never fails.
struct faults {
  uint64_t alloc_at = 0;
  uint64_t write_at = 0;
  injected_fault *other = nullptr; // a target's own fault, armed with other_at
  uint64_t other_at = 0;
};

// The whole program on args, in dir; the folder the fuzzer started in is the current one
// again afterwards, since libFuzzer writes corpus units and crash files relative to it.
// *after, when given, receives the folder as the run left it.
inline int run_in(const fs::path &dir, std::vector<std::string> args, faults f = {},
                  std::map<std::string, std::string> *after = nullptr) {
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  static const fs::path home = fs::current_path();
  auto before = snapshot(dir);
  fs::current_path(dir);
  alloc_fault.countdown = f.alloc_at;
  write_fault.countdown = f.write_at;
  if (f.other)
    f.other->countdown = f.other_at;
  int status = run_main(static_cast<int>(args.size()), argv.data());
  alloc_fault.countdown = 0;
  write_fault.countdown = 0;
  if (f.other)
    f.other->countdown = 0;
  fs::current_path(home);
  auto now = snapshot(dir);
  check_changes(before, now, status);
  if (after)
    *after = snapshot(dir, true);
  return status;
}

// The input split at newlines into arguments after the program name; NULs are dropped,
// since an argument cannot hold one.
inline std::vector<std::string> split_args(std::string_view data) {
  std::vector<std::string> args = {"telvo"};
  std::string cur;
  for (char c : data) {
    if (c == '\n') {
      args.push_back(cur);
      cur.clear();
    } else if (c != '\0') {
      cur += c;
    }
  }
  args.push_back(cur);
  return args;
}

// The input cut into files at lines "==": at most n of them, the rest empty.
inline std::vector<std::string> split_files(std::string_view rest, size_t n) {
  std::vector<std::string> parts(n);
  for (size_t i = 0; i < n && !rest.empty(); i++) {
    size_t len = 0, next = 3; // a part that is empty: the line "==" right away
    if (rest.rfind("==\n", 0) != 0) {
      size_t sep = rest.find("\n==\n");
      len = sep == std::string_view::npos ? rest.size() : sep + 1;
      next = sep == std::string_view::npos ? rest.size() : len + 3;
    }
    parts[i] = rest.substr(0, len);
    rest.remove_prefix(next);
  }
  return parts;
}

inline std::string_view as_text(const uint8_t *data, size_t size) {
  return {reinterpret_cast<const char *>(data), size};
}

inline infile *fresh_infile(store &st, const std::string &path) {
  auto *f = store_new<infile>(st);
  f->name = makename(st, path);
  f->path = f->name;
  return f;
}

} // namespace telvo::fuzz
