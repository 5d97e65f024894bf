// Source files: loading them whole, finding included files in a DOS tree on a
// case-sensitive file system, telling the two syntaxes apart, and the warnings of a run.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "scan/buffer.h"
#include "scan/scan.h"

namespace telvo::scan {

bool load_file(const std::string &path, std::string *text) {
  if (const scan_hooks *h = current_scan_hooks())
    if (const std::string *t = h->text_of(path)) {
      *text = *t;
      return true;
    }
  // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
    return false;
  }
  if (S_ISREG(st.st_mode) && uint64_t(st.st_size) > max_file_bytes) {
    close(fd);
    errno = EFBIG;
    return false;
  }
  // O_NONBLOCK means nothing to a regular file's reads: it stays.
  text->clear();
  if (S_ISREG(st.st_mode))
    text->reserve(size_t(st.st_size));
  std::vector<char> buf(size_t(1) << 16);
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      errno = e;
      return false;
    }
    if (n == 0)
      break;
    if (text->size() + size_t(n) > max_file_bytes) {
      close(fd);
      errno = EFBIG;
      return false;
    }
    text->append(buf.data(), size_t(n));
  }
  close(fd);
  return true;
}

static bool is_file(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

static bool is_dir(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

static bool same_nocase(const std::string &a, const char *b) {
  size_t n = a.size();
  for (size_t i = 0; i < n; i++) {
    unsigned char x = a[i], y = b[i];
    if (!y)
      return false;
    if (x >= 'A' && x <= 'Z')
      x += 32;
    if (y >= 'A' && y <= 'Z')
      y += 32;
    if (x != y)
      return false;
  }
  return b[n] == 0;
}

// Matches parts[i..] below dir, trying each case-variant entry in turn.
static std::string match_from(const std::string &dir, const std::vector<std::string> &parts,
                              size_t i) {
  if (i == parts.size())
    return is_file(dir) ? dir : std::string();
  std::string base = dir.empty() ? std::string() : (dir == "/" ? dir : dir + "/");
  const std::string &part = parts[i];
  bool last = i + 1 == parts.size();
  std::string exact = base + part;
  if (last ? is_file(exact) : is_dir(exact)) {
    std::string got = match_from(exact, parts, i + 1);
    if (!got.empty())
      return got;
  }
  if (part == "." || part == "..")
    return std::string();
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.empty() ? "." : dir.c_str())) {
    while (dirent *e = readdir(d))
      if (part != e->d_name && same_nocase(part, e->d_name))
        names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto &n : names) {
    std::string got = match_from(base + n, parts, i + 1);
    if (!got.empty())
      return got;
  }
  return std::string();
}

std::string find_nocase(const std::string &path) {
  if (path.empty())
    return std::string();
  if (is_file(path))
    return path;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos)
      slash = path.size();
    if (slash > start)
      parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return match_from(path[0] == '/' ? "/" : "", parts, 0);
}

static std::string join(const std::string &dir, const std::string &name) {
  if (dir.empty() || dir == ".")
    return name;
  std::string p = dir.back() == '/' ? dir + name : dir + "/" + name;
  return std::filesystem::path(p).lexically_normal().string();
}

std::string find_include(const std::string &name, const std::string &includer,
                         const std::vector<std::string> &include_dirs) {
  std::string n = name;
  std::replace(n.begin(), n.end(), '\\', '/');
  if (n.empty())
    return std::string();
  if (n[0] == '/')
    return find_nocase(n);
  std::string dir = std::filesystem::path(includer).parent_path().string();
  std::string got = find_nocase(join(dir, n));
  for (size_t i = 0; got.empty() && i < include_dirs.size(); i++)
    got = find_nocase(join(include_dirs[i], n));
  if (got.empty())
    got = find_nocase(std::filesystem::path(n).lexically_normal().string());
  return got;
}

void diagnostics::give(std::string once, const std::string &file, uint32_t line,
                       const std::string &what, bool skipped_line) {
  if (holding) {
    held_.messages.push_back({std::move(once), file, what, line, skipped_line});
    return;
  }
  if (!once.empty() && !said_.emplace(std::move(once), true).second)
    return;
  warnings++;
  if (skipped_line)
    skipped++;
  if (const scan_hooks *h = current_scan_hooks()) {
    h->warning(file, line, what);
    return;
  }
  if (quiet)
    return;
  if (line)
    std::fprintf(stderr, "%s:%u: %s\n", file.c_str(), unsigned(line), what.c_str());
  else
    std::fprintf(stderr, "%s: %s\n", file.c_str(), what.c_str());
}

void diagnostics::warn(const std::string &file, uint32_t line, const std::string &what) {
  give(std::string(), file, line, what, false);
}

void diagnostics::skip(const std::string &file, uint32_t line, const std::string &what) {
  give(std::string(), file, line, what, true);
}

void diagnostics::note(const std::string &file, uint32_t line, std::string_view construct,
                       const std::string &what) {
  std::string key = "note\n" + file;
  key += '\n';
  key += construct;
  give(std::move(key), file, line, what, false);
}

diagnostics::held diagnostics::take() {
  held h = std::move(held_);
  held_ = held();
  return h;
}

void diagnostics::release(const held &h) {
  bool was = holding;
  holding = false;
  for (const auto &m : h.messages)
    give(m.once, m.file, m.line, m.what, m.skipped);
  holding = was;
}

void diagnostics::begin_module() {
  includes_ = include_bytes_ = 0;
  limit_said_ = false;
}

const source_file *diagnostics::include(const std::string &name, const std::string &includer,
                                        uint32_t line, int depth,
                                        const std::vector<std::string> &dirs) {
  if (depth > max_include_depth) {
    warn(includer, line,
         "include file " + name + " not read: includes nested more than " +
             std::to_string(max_include_depth) + " deep");
    return nullptr;
  }
  if (includes_ >= max_includes || include_bytes_ >= max_include_bytes) {
    if (!limit_said_)
      warn(includer, line,
           "include file " + name + " and later ones not read: this module has included " +
               std::to_string(includes_) + " files (" + std::to_string(include_bytes_ >> 20) +
               " MB); the limit is " + std::to_string(max_includes) + " files or " +
               std::to_string(max_include_bytes >> 20) + " MB");
    limit_said_ = true;
    return nullptr;
  }
  std::string path = find_include(name, includer, dirs);
  if (path.empty()) {
    path = find_in_trees(name, includer);
    if (path.empty()) {
      warn(includer, line, "cannot open include file " + name);
      return nullptr;
    }
    give("include\n" + name + '\n' + path, includer, line,
         "include file " + name + " is not beside the includer nor in an -I folder; read " +
             path + ", found by its name under a scanned folder or its parent",
         false);
  }
  auto it = cache_.find(path);
  if (it == cache_.end()) {
    auto f = std::make_unique<source_file>();
    f->path = path;
    if (!load_file(path, &f->text)) {
      int e = errno;
      warn(includer, line,
           "cannot read include file " + name + ": " +
               (e == ENODEV ? std::string("not a regular file") : std::strerror(e)));
      return nullptr;
    }
    it = cache_.emplace(path, std::move(f)).first;
  }
  includes_++;
  include_bytes_ += it->second->text.size();
  return it->second.get();
}

static std::string lower(std::string s) {
  for (char &c : s)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A tree's files by name. Links to folders are not followed, and a tree past
// max_tree_files is read no further, so a scan started high up stays cheap.
static void index_trees(const std::vector<std::string> &roots,
                        std::unordered_map<std::string, std::vector<std::string>> *by_name) {
  constexpr size_t max_tree_files = 100000;
  size_t n = 0;
  for (const auto &root : roots) {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(
             root, std::filesystem::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end && n < max_tree_files; it.increment(ec)) {
      std::error_code e2;
      if (it->is_directory(e2) && it->path().filename().string()[0] == '.') {
        it.disable_recursion_pending(); // .git and the like hold no sources
        continue;
      }
      if (!it->is_regular_file(e2))
        continue;
      n++;
      (*by_name)[lower(it->path().filename().string())].push_back(
          it->path().lexically_normal().string());
    }
  }
  for (auto &[name, paths] : *by_name) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  }
}

// Folder names of a path, made absolute, for nearness.
static std::vector<std::string> parts_of(const std::string &path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec).lexically_normal();
  std::vector<std::string> parts;
  for (const auto &c : p.parent_path())
    parts.push_back(lower(c.string()));
  return parts;
}

std::string diagnostics::find_in_trees(const std::string &name, const std::string &includer) {
  std::string n = name;
  std::replace(n.begin(), n.end(), '\\', '/');
  std::filesystem::path want(n);
  std::string base = lower(want.filename().string());
  if (base.empty() || base == "." || base == "..")
    return std::string();
  std::vector<std::string> want_dirs; // the include's own folders, nearest first
  for (const auto &c : want.parent_path())
    if (c != "." && c != ".." && c != "/")
      want_dirs.insert(want_dirs.begin(), lower(c.string()));
  std::vector<std::string> from = parts_of(includer);
  auto pick = [&](tree_index &ix, const std::vector<std::string> &roots) -> std::string {
    if (roots.empty())
      return std::string();
    if (!ix.built) {
      index_trees(roots, &ix.by_name);
      ix.built = true;
    }
    auto it = ix.by_name.find(base);
    if (it == ix.by_name.end())
      return std::string();
    std::string best;
    std::pair<size_t, size_t> best_score{0, 0};
    for (const auto &cand : it->second) {
      std::vector<std::string> dirs = parts_of(cand);
      size_t tail = 0; // the include's folders that the candidate's path ends with
      while (tail < want_dirs.size() && tail < dirs.size() &&
             dirs[dirs.size() - 1 - tail] == want_dirs[tail])
        tail++;
      size_t common = 0;
      while (common < dirs.size() && common < from.size() && dirs[common] == from[common])
        common++;
      std::pair<size_t, size_t> score{tail, common};
      if (best.empty() || score > best_score) {
        best = cand;
        best_score = score;
      }
    }
    return best;
  };
  std::string got = pick(index_, trees);
  if (got.empty())
    got = pick(wide_index_, wide_trees);
  return got;
}

// Word-level evidence, weighed over the first lines of a file: NASM's '%' directives,
// 'section', 'bits', 'resb', '[' directives; MASM's SEGMENT/PROC pairs, ASSUME, PTR.
syntax guess_syntax(std::string_view text) {
  int nasm = 0, masm = 0;
  size_t pos = 0, lines = 0;
  auto lower_word = [](std::string_view s, size_t *i) {
    std::string w;
    while (*i < s.size() && (s[*i] == ' ' || s[*i] == '\t'))
      ++*i;
    while (*i < s.size()) {
      unsigned char c = s[*i];
      if (!(std::isalnum(c) || c == '_' || c == '.' || c == '%' || c == '$' || c == '@' ||
            c == '?' || c == '['))
        break;
      w += char(std::tolower(c));
      ++*i;
    }
    return w;
  };
  // Reading stops once one side leads clearly: most files tell within a few lines.
  while (pos < text.size() && lines < 4000 && std::abs(nasm - masm) < 20) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    lines++;
    size_t semi = line.find(';');
    if (semi != std::string_view::npos)
      line = line.substr(0, semi);
    size_t i = 0;
    std::string w1 = lower_word(line, &i);
    if (!w1.empty() && w1.back() == ':')
      w1.pop_back();
    size_t j = i;
    if (j < line.size() && line[j] == ':')
      j++;
    std::string w2 = lower_word(line, &j);
    if (w1.empty())
      continue;
    if (w1 == "%out")
      masm += 3; // MASM's message directive
    else if (w1[0] == '%' || w1 == "[bits" || w1 == "[org" || w1 == "[section" ||
        w1 == "[global" || w1 == "[extern" || w1 == "[map" || w1 == "[cpu")
      nasm += 3;
    else if (w1 == "section" || w1 == "bits" || w1 == "global" || w1 == "extern" ||
             w1 == "default" || w1 == "cpu" || w1 == "struc" || w1 == "endstruc" ||
             w1 == "istruc" || w1 == "iend" || w1 == "times")
      nasm += 2;
    else if (w1 == "assume" || w1 == "extrn" || w1 == "endp" || w1 == "ends" ||
             w1 == ".model" || w1 == ".code" || w1 == ".data" || w1 == "public" ||
             w1 == "include" || w1 == "endm" || w1 == "comment" || w1 == ".386" ||
             w1 == ".8086" || w1 == ".286" || w1 == ".radix" || w1 == ".stack")
      masm += 2;
    if (w2 == "segment" || w2 == "proc" || w2 == "endp" || w2 == "ends" || w2 == "group" ||
        w2 == "label" || w2 == "macro" || w2 == "struc" || w2 == "record")
      masm += 2;
    else if (w2 == "resb" || w2 == "resw" || w2 == "resd" || w2 == "resq" || w2 == "times" ||
             w2 == "incbin")
      nasm += 2;
    if (line.find(" ptr ") != std::string_view::npos || line.find(" PTR ") != std::string_view::npos)
      masm += 1;
  }
  return nasm > masm ? syntax::nasm : syntax::masm;
}

} // namespace telvo::scan
