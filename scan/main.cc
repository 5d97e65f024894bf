// telvo-scan: the command line, one module per source, the files written into the output
// folder (each complete or not at all), and the command file that runs telvo on them.

#include <fcntl.h>
#include <getopt.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <set>

#include "scan/module_names.h"
#include "scan/scan.h"

#ifndef TELVO_VERSION
// A string literal is needed here, since --version joins it to the text around it at compile time.
#define TELVO_VERSION "0"
#endif

namespace telvo::scan {
namespace {

const char usage_text[] =
    "Usage: telvo-scan [OPTION]... SOURCE...\n"
    "Write the cross-reference file MODULE.xrf of each assembler SOURCE, and a command\n"
    "file telvo.cmd that runs telvo on them:  telvo '@DIR\\telvo.cmd'\n"
    "\n"
    "  -o, --output=DIR        write into DIR (default: the current folder)\n"
    "  -I, --include=DIR       search DIR for included files, after the includer's folder\n"
    "  -D, --define=NAME[=VAL] define NAME for conditional assembly\n"
    "  -r, --recursive         a folder named as SOURCE: its .asm files at any depth\n"
    "  -f, --format=FORMAT     the output format NASM sources are built for (nasm -f);\n"
    "                          default: obj for 16-bit code, elf32, elf64, or bin with ORG\n"
    "  -q, --quiet             no warnings, only their counts at the end\n"
    "      --syntax=masm|nasm  read every source in that syntax (default: guessed per file)\n"
    "      --keep-case         keep the case of MASM names (default: upper case)\n"
    "      --no-preprocess     scan NASM sources as they are, without nasm -E\n"
    "      --map=FILE          also write DIR/PROG.sym from a NASM map file, a DOS\n"
    "                          linker map or the output of nm -P (repeatable)\n"
    "      --save-project      write these options and sources to telvo.project in the\n"
    "                          current folder, for telvo-lsp, and scan nothing\n"
    "      --help              show this help and exit\n"
    "      --version           show the version and exit\n"
    "\n"
    "Each SOURCE is one module; MODULE is its base name in upper case (with its folder's\n"
    "name before it when two sources share a base name). A folder as SOURCE gives its\n"
    ".asm files, less those that another of them includes. A problem in a file is a\n"
    "warning FILE:LINE: WHAT and its module keeps what was read. The exit status is 1\n"
    "when a source or a map could not be read at all or a file not written, 0 otherwise.\n";

// The project file of telvo-lsp: one option or source a line, as given (relative paths
// are relative to the current folder, where the file is written).
int write_project(const scan_options &opt, const syntax *forced, bool recursive,
                  const std::vector<std::string> &maps, const std::vector<std::string> &sources) {
  std::string text = "# telvo-scan's options and sources for telvo-lsp; one a line\n";
  for (const auto &d : opt.include_dirs)
    text += "--include=" + d + "\n";
  for (const auto &d : opt.defines)
    text += "--define=" + d.first + (d.second.empty() ? "" : "=" + d.second) + "\n";
  if (forced)
    text += std::string("--syntax=") + (*forced == syntax::masm ? "masm" : "nasm") + "\n";
  if (recursive)
    text += "--recursive\n";
  if (opt.keep_case)
    text += "--keep-case\n";
  if (!opt.nasm_format.empty())
    text += "--format=" + opt.nasm_format + "\n";
  for (const auto &m : maps)
    text += "--map=" + m + "\n";
  for (const auto &s : sources) {
    if (s.find('\n') != std::string::npos) {
      std::fprintf(stderr, "telvo-scan: a project file cannot name a source with a line end\n");
      return 1;
    }
    text += s + "\n";
  }
  FILE *f = std::fopen("telvo.project", "wb");
  bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (f && std::fclose(f) != 0)
    ok = false;
  if (!ok) {
    std::fprintf(stderr, "telvo-scan: telvo.project: cannot write: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

// The option switch relies on this not returning: its ':' case has no break, and a bad -D or
// --syntax value must not go on to be used.
[[noreturn]] void usage_error(const char *what, const char *arg) {
  std::fprintf(stderr, "telvo-scan: %s%s\nTry 'telvo-scan --help' for more information.\n", what,
               arg);
  std::exit(1);
}

// The temporary file being written, for the signal and out-of-memory paths to remove:
// an interrupted run leaves no temporary file behind.
char *volatile pending_temp = nullptr;

void remove_pending() {
  if (char *p = pending_temp)
    unlink(p);
}

extern "C" void on_signal(int sig) {
  remove_pending();
  signal(sig, SIG_DFL);
  raise(sig);
}

void on_no_memory() {
  remove_pending();
  static const char msg[] = "telvo-scan: out of memory\n";
  ssize_t ignored = write(2, msg, sizeof msg - 1);
  (void)ignored;
  _exit(1);
}

// Whether path is a regular file that holds bytes already.
bool same_bytes(const std::string &path, const std::string &bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return false;
  struct stat st;
  bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) == bytes.size();
  if (same) {
    std::string old(bytes.size(), '\0');
    size_t got = 0;
    while (got < old.size()) {
      ssize_t n = read(fd, old.data() + got, old.size() - got);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      got += size_t(n);
    }
    same = got == old.size() && old == bytes;
  }
  close(fd);
  return same;
}

// Writes bytes to path so that a failed or interrupted run never leaves a half-written
// file or a temporary one: a new file is made in place (and removed again on failure or a
// signal); an existing one is replaced by a temporary file in the same folder, renamed
// over it when complete, so that the old file stands until then. Either way the file is
// made with O_EXCL, so a link planted there is never followed.
bool write_whole(const std::string &path, const std::string &bytes, std::string *why) {
  static unsigned serial = 0;
  if (same_bytes(path, bytes))
    return true; // a run again over the same tree rewrites nothing

  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  bool in_place = true;
  sigset_t all, old;
  sigfillset(&all);
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 100; tries++) {
    if (!in_place) {
      std::filesystem::path p(path);
      std::string tmp = (p.parent_path() / ("." + p.filename().string() + "." +
                                            std::to_string(getpid()) + "." +
                                            std::to_string(serial++)))
                            .string();
      name.assign(tmp.begin(), tmp.end());
      name.push_back('\0');
    }
    // The name is made known to the signal handler before the file exists.
    sigprocmask(SIG_BLOCK, &all, &old);
    fd = open(name.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    int made = errno;
    if (fd >= 0)
      pending_temp = name.data();
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (fd < 0 && made != EEXIST) {
      *why = std::strerror(made);
      return false;
    }
    in_place = false;
  }
  if (fd < 0) {
    *why = std::strerror(EEXIST);
    return false;
  }
  in_place = std::strcmp(name.data(), path.c_str()) == 0;
  bool ok = true;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      ok = false;
      *why = std::strerror(n < 0 ? errno : ENOSPC);
    } else {
      done += size_t(n);
    }
  }
  if (close(fd) != 0 && ok) {
    ok = false;
    *why = std::strerror(errno);
  }
  if (ok && !in_place && std::rename(name.data(), path.c_str()) != 0) {
    ok = false;
    *why = std::strerror(errno);
  }
  // A signal from here on removes at most a name that is gone or a file complete.
  pending_temp = nullptr;
  if (!ok)
    unlink(name.data());
  return ok;
}

// The output folder as a telvo command names it: '\' between folders. Empty when the
// folder is the current one; "?" when the command language cannot carry it (a '.', a
// '-', a blank or one of its separators in it).
std::string command_prefix(const std::string &dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/')
    d.pop_back();
  while (d.rfind("./", 0) == 0)
    d.erase(0, 2);
  if (d.empty() || d == ".")
    return std::string();
  for (char &c : d) {
    unsigned char u = c;
    if (c == '/')
      c = '\\';
    else if (u < 33 || u > 126 || std::strchr("=,-;.@", c))
      return "?";
  }
  return d + "\\";
}

// A word for a POSIX shell: as it is when it holds only plain bytes, else in single quotes.
std::string shell_word(const std::string &s) {
  bool plain = !s.empty() && s[0] != '-' && s[0] != '~';
  for (unsigned char c : s)
    if (!(std::isalnum(c) || std::strchr("_./+:,@%^-", c)))
      plain = false;
  if (plain)
    return s;
  std::string q = s[0] == '-' ? "'./" : "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

// The first part of a source, up to most bytes (enough for guess_syntax); false, with
// errno set, when it is not a regular file that can be read.
bool read_head(const std::string &path, std::string *head, size_t most) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
    close(fd);
    errno = e;
    return false;
  }
  head->resize(std::min(size_t(st.st_size), most));
  ssize_t n = head->empty() ? 0 : read(fd, head->data(), head->size());
  int e = errno;
  close(fd);
  if (n < 0) {
    errno = e;
    return false;
  }
  head->resize(size_t(n));
  return true;
}

struct source_arg {
  std::string path;
  std::string module;
  bool named = true; // named on the command line, not found in a folder
  std::pair<uint64_t, uint64_t> id{0, 0};
};

std::pair<uint64_t, uint64_t> file_id(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return {0, 0};
  return {uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

bool asm_name(const std::string &name) {
  if (name.size() < 5)
    return false;
  std::string ext = name.substr(name.size() - 4);
  for (char &c : ext)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".asm";
}

// The .asm files of a folder (at any depth with recursive), in name order. Links to
// folders are not followed, so a tree that links to itself ends.
void folder_sources(const std::string &dir, bool recursive, std::vector<std::string> *out) {
  std::vector<std::string> found;
  std::error_code ec;
  auto add = [&](const std::filesystem::directory_entry &e) {
    std::error_code e2;
    if (e.is_regular_file(e2) && asm_name(e.path().filename().string()))
      found.push_back(e.path().lexically_normal().string());
  };
  if (recursive) {
    for (std::filesystem::recursive_directory_iterator it(
             dir, std::filesystem::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec))
      add(*it);
  } else {
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
         it.increment(ec))
      add(*it);
  }
  if (ec)
    std::fprintf(stderr, "telvo-scan: %s: cannot list the folder: %s\n", dir.c_str(),
                 ec.message().c_str());
  std::sort(found.begin(), found.end());
  out->insert(out->end(), found.begin(), found.end());
}

void name_modules(std::vector<source_arg> *sources) {
  std::vector<std::string> paths;
  for (const auto &src : *sources)
    paths.push_back(src.path);
  std::vector<std::string> names = module_names(paths);
  for (size_t i = 0; i < sources->size(); i++)
    (*sources)[i].module = names[i];
}

struct module_out {
  std::string text;                                 // the .xrf, once scanned
  std::vector<std::pair<uint64_t, uint64_t>> reads; // every file it read, itself included
  diagnostics::held held;                           // its warnings, shown if it is kept
  bool ok = false;
};

int run(int argc, char **argv) {
  std::set_new_handler(on_no_memory);
#ifdef M_TRIM_THRESHOLD
  // Each module's tables are freed before the next is read: keeping the memory spares
  // the system calls that would give it back and take it again, module after module.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_TOP_PAD, 16 << 20);
#endif
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    signal(sig, on_signal);
  scan_options opt;
  std::string outdir = ".";
  std::vector<std::string> maps;
  bool forced = false, recursive = false;
  syntax forced_syntax = syntax::masm;
  diagnostics diag;
  enum { o_syntax = 256, o_keep_case, o_no_pre, o_map, o_help, o_version, o_save_project };
  bool save_project = false;
  static const struct ::option longopts[] = {
      {"output", required_argument, nullptr, 'o'},
      {"include", required_argument, nullptr, 'I'},
      {"define", required_argument, nullptr, 'D'},
      {"recursive", no_argument, nullptr, 'r'},
      {"format", required_argument, nullptr, 'f'},
      {"quiet", no_argument, nullptr, 'q'},
      {"syntax", required_argument, nullptr, o_syntax},
      {"keep-case", no_argument, nullptr, o_keep_case},
      {"no-preprocess", no_argument, nullptr, o_no_pre},
      {"map", required_argument, nullptr, o_map},
      {"save-project", no_argument, nullptr, o_save_project},
      {"help", no_argument, nullptr, o_help},
      {"version", no_argument, nullptr, o_version},
      {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":o:I:D:rf:q", longopts, nullptr)) != -1) {
    switch (c) {
    case 'o':
      outdir = optarg;
      break;
    case 'I':
      opt.include_dirs.push_back(optarg);
      break;
    case 'D': {
      std::string d = optarg;
      size_t eq = d.find('=');
      if (eq == 0 || d.empty())
        usage_error("bad definition: ", optarg);
      if (eq == std::string::npos)
        opt.defines.emplace_back(d, "");
      else
        opt.defines.emplace_back(d.substr(0, eq), d.substr(eq + 1));
      break;
    }
    case 'r':
      recursive = true;
      break;
    case 'f':
      opt.nasm_format = optarg;
      if (opt.nasm_format.empty() || opt.nasm_format[0] == '-')
        usage_error("bad output format: ", optarg);
      break;
    case 'q':
      diag.quiet = true;
      break;
    case o_syntax:
      forced = true;
      if (std::strcmp(optarg, "masm") == 0)
        forced_syntax = syntax::masm;
      else if (std::strcmp(optarg, "nasm") == 0)
        forced_syntax = syntax::nasm;
      else
        usage_error("unknown syntax: ", optarg);
      break;
    case o_keep_case:
      opt.keep_case = true;
      break;
    case o_no_pre:
      opt.use_nasm = false;
      break;
    case o_map:
      maps.push_back(optarg);
      break;
    case o_save_project:
      save_project = true;
      break;
    case o_help:
      std::fputs(usage_text, stdout);
      return 0;
    case o_version:
      std::fputs("telvo-scan " TELVO_VERSION "\n", stdout);
      return 0;
    case ':':
      usage_error("option needs a value: ", argv[optind - 1]);
    default:
      usage_error("unknown option: ", argv[optind - 1]);
    }
  }
  if (optind >= argc)
    usage_error("no source files", "");
  if (save_project)
    return write_project(opt, forced ? &forced_syntax : nullptr, recursive, maps,
                         std::vector<std::string>(argv + optind, argv + argc));

  bool failed = false;
  std::vector<source_arg> sources;
  std::set<std::pair<uint64_t, uint64_t>> listed;
  auto add_source = [&](const std::string &path, bool named) {
    source_arg s;
    s.path = path;
    s.named = named;
    s.id = file_id(path);
    // The same file twice (named and found in a folder, or through a link) is one module.
    if (s.id.second && !listed.insert(s.id).second)
      return;
    sources.push_back(s);
  };
  // Where an include that is found nowhere else is looked for by name: the folders named
  // and those of named files, then their parents (a folder of a bigger tree often has its
  // include folder beside it, ..\INC).
  std::set<std::string> tree_set;
  auto add_trees = [&](const std::string &dir) {
    std::error_code pec;
    std::filesystem::path abs = std::filesystem::absolute(dir, pec).lexically_normal();
    if (pec)
      return;
    if (abs.filename().empty())
      abs = abs.parent_path();
    if (tree_set.insert(abs.string()).second)
      diag.trees.push_back(dir);
    // Written as the folder was (relative stays relative), for the file names it gives.
    std::filesystem::path parent = (std::filesystem::path(dir) / "..").lexically_normal();
    std::filesystem::path abs_parent = abs.parent_path();
    if (abs_parent != abs_parent.root_path() &&
        tree_set.insert("\n" + abs_parent.string()).second)
      diag.wide_trees.push_back(parent.string());
  };
  for (int i = optind; i < argc; i++) {
    struct stat st;
    if (stat(argv[i], &st) == 0 && S_ISDIR(st.st_mode)) {
      add_trees(argv[i]);
      std::vector<std::string> found;
      folder_sources(argv[i], recursive, &found);
      if (found.empty())
        std::fprintf(stderr, "telvo-scan: %s: no .asm files in this folder%s\n", argv[i],
                     recursive ? "" : " (-r reads its subfolders)");
      for (const auto &f : found)
        add_source(f, false);
    } else {
      std::string dir = std::filesystem::path(argv[i]).parent_path().string();
      add_trees(dir.empty() ? "." : dir);
      add_source(argv[i], true);
    }
  }
  if (sources.empty()) {
    std::fprintf(stderr, "telvo-scan: no source files found\n");
    return 1;
  }
  name_modules(&sources);
  bool any_found = std::any_of(sources.begin(), sources.end(),
                               [](const source_arg &s) { return !s.named; });
  std::error_code ec;
  std::filesystem::create_directories(outdir, ec);
  struct stat st;
  if (stat(outdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "telvo-scan: %s: cannot make the output folder\n", outdir.c_str());
    return 1;
  }

  std::vector<module_out> outs(sources.size());
  // A found file may be part of another module: its warnings wait until that is known.
  diag.holding = any_found;
  for (size_t k = 0; k < sources.size(); k++) {
    const source_arg &s = sources[k];
    xref_list list;
    diag.begin_module();
    try {
      std::string head;
      if (!read_head(s.path, &head, forced ? 0 : 256 << 10))
        throw scan_error(s.path + ": cannot open: " +
                         (errno == ENODEV ? std::string("not a regular file")
                                          : std::strerror(errno ? errno : ENOENT)));
      syntax syn = forced ? forced_syntax : guess_syntax(head);
      if (syn == syntax::masm)
        scan_masm(s.path, opt, diag, &list);
      else
        scan_nasm(s.path, opt, diag, &list);
    } catch (const scan_error &e) {
      diag.release(diag.take());
      std::fprintf(stderr, "%s\n", e.what());
      failed = true;
      continue;
    }
    outs[k].held = diag.take();
    outs[k].ok = true;
    outs[k].text = xref_text(list);
    if (any_found)
      for (const auto &f : list.files)
        outs[k].reads.push_back(file_id(f));
  }

  // A file found in a folder that another scanned file includes is part of that module,
  // not one of its own (unless it includes that file in turn).
  std::vector<bool> keep(sources.size(), true);
  std::map<std::pair<uint64_t, uint64_t>, std::vector<size_t>> read_by; // file: modules
  for (size_t j = 0; j < sources.size(); j++)
    for (const auto &id : outs[j].reads)
      read_by[id].push_back(j);
  for (size_t k = 0; k < sources.size(); k++) {
    if (sources[k].named || !outs[k].ok || !sources[k].id.second)
      continue;
    auto it = read_by.find(sources[k].id);
    if (it == read_by.end())
      continue;
    const auto &rk = outs[k].reads;
    for (size_t j : it->second) {
      bool k_reads_j = std::find(rk.begin(), rk.end(), sources[j].id) != rk.end();
      if (j != k && !k_reads_j) {
        keep[k] = false;
        break;
      }
    }
  }

  diag.holding = false;
  for (size_t k = 0; k < sources.size(); k++)
    if (outs[k].ok && keep[k])
      diag.release(outs[k].held);

  std::vector<const source_arg *> written;
  for (size_t k = 0; k < sources.size(); k++) {
    if (!outs[k].ok || !keep[k])
      continue;
    const source_arg &s = sources[k];
    std::string path = (std::filesystem::path(outdir) / (s.module + ".xrf")).string();
    std::string why;
    if (!write_whole(path, outs[k].text, &why)) {
      std::fprintf(stderr, "telvo-scan: %s: cannot write: %s\n", path.c_str(), why.c_str());
      failed = true;
    } else {
      written.push_back(&s);
    }
    std::string().swap(outs[k].text);
  }

  bool have_sym = false;
  if (!maps.empty()) {
    std::vector<map_symbol> syms;
    try {
      for (const auto &m : maps)
        read_map(m, &syms, &diag);
      std::string path = (std::filesystem::path(outdir) / "PROG.sym").string();
      std::string why;
      if (!write_whole(path, sym_text(syms), &why)) {
        std::fprintf(stderr, "telvo-scan: %s: cannot write: %s\n", path.c_str(), why.c_str());
        failed = true;
      } else {
        have_sym = true;
      }
    } catch (const scan_error &e) {
      std::fprintf(stderr, "%s\n", e.what());
      failed = true;
    }
  }

  if (!written.empty() || have_sym) {
    std::string prefix = command_prefix(outdir);
    size_t longest = have_sym ? 4 : 0;
    for (const source_arg *s : written)
      longest = std::max(longest, s->module.size());
    if (prefix == "?" || prefix.size() + longest > 64) {
      std::fprintf(stderr,
                   "telvo-scan: a telvo command cannot name the folder %s; run telvo there: "
                   "cd %s && telvo @telvo.cmd\n",
                   outdir.c_str(), shell_word(outdir).c_str());
      prefix.clear();
    }
    std::string cmd = prefix + "telvo =";
    if (!have_sym)
      cmd += " -NS";
    cmd += "\n";
    if (have_sym)
      cmd += prefix + "PROG\n";
    for (const source_arg *s : written)
      cmd += prefix + s->module + "\n";
    cmd += ";\n";
    std::string path = (std::filesystem::path(outdir) / "telvo.cmd").string();
    std::string why;
    if (!write_whole(path, cmd, &why)) {
      std::fprintf(stderr, "telvo-scan: %s: cannot write: %s\n", path.c_str(), why.c_str());
      failed = true;
    }
  }
  if (diag.skipped || (diag.quiet && diag.warnings)) {
    std::string counts;
    if (diag.quiet)
      counts = std::to_string(diag.warnings) + " warning" + (diag.warnings == 1 ? "" : "s") +
               ", ";
    std::fprintf(stderr, "telvo-scan: %s%zu line%s skipped\n", counts.c_str(), diag.skipped,
                 diag.skipped == 1 ? "" : "s");
  }
  return failed ? 1 : 0;
}

} // namespace
} // namespace telvo::scan

int main(int argc, char **argv) { return telvo::scan::run(argc, argv); }
