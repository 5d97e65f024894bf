// telvo-scan: the command line, one module per source, the files written into the output
// folder (each complete or not at all), and the command file that runs telvo on them.

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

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
    "file telvo.cmd that runs telvo on them:  telvo @DIR/telvo.cmd\n"
    "\n"
    "  -o, --output=DIR        write into DIR (default: the current folder)\n"
    "  -I, --include=DIR       search DIR for included files, after the includer's folder\n"
    "  -D, --define=NAME[=VAL] define NAME for conditional assembly\n"
    "      --syntax=masm|nasm  read every source in that syntax (default: guessed per file)\n"
    "      --keep-case         keep the case of MASM names (default: upper case)\n"
    "      --no-preprocess     scan NASM sources as they are, without nasm -E\n"
    "      --map=FILE          also write DIR/PROG.sym from a NASM map file, a DOS\n"
    "                          linker map or the output of nm -P (repeatable)\n"
    "      --help              show this help and exit\n"
    "      --version           show the version and exit\n"
    "\n"
    "Each SOURCE is one module; MODULE is its base name in upper case. Lines that cannot\n"
    "be read are skipped with a warning; the exit status is 1 when a module or a map\n"
    "could not be read, 0 otherwise.\n";

// The option switch relies on this not returning: its ':' case has no break, and a bad -D or
// --syntax value must not go on to be used.
[[noreturn]] void usage_error(const char *what, const char *arg) {
  std::fprintf(stderr, "telvo-scan: %s%s\nTry 'telvo-scan --help' for more information.\n", what,
               arg);
  std::exit(1);
}

// The module name: the base name without its extension, upper-cased, with the characters
// that a telvo command cannot carry in a name replaced by '_'.
std::string module_name(const std::string &source) {
  // For example "src/my-file.v2.asm" loses its folder and its last extension, and "my-file.v2"
  // becomes "MY_FILE_V2".
  std::string base = std::filesystem::path(source).filename().string();
  size_t dot = base.rfind('.');
  // A dot in first place starts no extension: ".asm" keeps its letters and becomes "_ASM" rather
  // than nothing.
  if (dot != std::string::npos && dot > 0)
    base.resize(dot);
  for (char &c : base) {
    // Unsigned, so that bytes from 128 up compare as greater than 126 where char is signed; a
    // multi-byte character gives one '_' for each of its bytes.
    unsigned char u = c;
    if (u >= 'a' && u <= 'z')
      c = char(u - 32);
    else if (u < 33 || u > 126 || std::strchr("=,-/;.@\\", c))
      c = '_';
  }
  // A path that ends in '/' has an empty file name; '_' still gives its output a name.
  return base.empty() ? std::string("_") : base;
}

// Writes bytes to path through a temporary file in the same folder, renamed into place
// when it is complete, so that a failed run never leaves a half-written file.
bool write_whole(const std::string &path, const std::string &bytes, std::string *why) {
  std::filesystem::path p(path);
  // For "out/A.xrf" the template is "out/.A.xrf.XXXXXX". Staying in the target's folder keeps both
  // names on one file system, without which rename would fail.
  std::string base = ".";
  base += p.filename().string();
  base += ".XXXXXX";
  std::string tmpl = (p.parent_path() / base).string();
  // mkstemp writes the chosen name over the X's, so it needs a writable array that ends in a null;
  // the later calls use the name found there.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  FILE *f = fdopen(fd, "wb");
  if (!f) {
    *why = std::strerror(errno);
    // Without a stream the descriptor is still ours to close; once fdopen succeeds, fclose closes
    // it.
    close(fd);
    unlink(name.data());
    return false;
  }
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Flushing here brings out errors of buffered bytes while errno still tells the reason, before
  // fclose can change it.
  ok = (std::fflush(f) == 0) && ok;
  if (!ok)
    *why = std::strerror(errno);
  // The stream is closed whatever happened before, but a failure to close gives the reason only
  // when no earlier step has failed.
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    *why = std::strerror(errno);
  }
  if (ok) {
    // mkstemp makes the file private; give it the mode a plain create would.
    mode_t mask = umask(0);
    // The mask can be read only by setting it, so it is put back at once. A mask of 022 gives the
    // file mode 0644.
    umask(mask);
    chmod(name.data(), 0666 & ~mask);
    // An existing file of that name is replaced in one step; until then it keeps its old contents.
    if (std::rename(name.data(), path.c_str()) != 0) {
      ok = false;
      *why = std::strerror(errno);
    }
  }
  if (!ok)
    unlink(name.data());
  return ok;
}

// The output folder as a telvo command names it: '\' between folders. Empty when the
// folder is the current one; "?" when the command language cannot carry it (a '.', a
// '-' or a separator in it).
std::string command_prefix(const std::string &dir) {
  std::string d = dir;
  // Trailing slashes go first, so that "./" shrinks to "." and counts as the current folder below.
  // "./out/lst/" ends up as "out\lst\".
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
    else if (u < 33 || u > 126 || std::strchr("=,-;.", c))
      return "?";
  }
  // The closing '\' lets callers put a file name straight after the prefix, and an empty prefix
  // needs no special case.
  return d + "\\";
}

struct source_arg {
  std::string path;
  std::string module;
};

int run(int argc, char **argv) {
  scan_options opt;
  std::string outdir = ".";
  std::vector<std::string> maps;
  bool forced = false;
  syntax forced_syntax = syntax::masm;
  // Numbered from 256, above any character, so that the long-only options cannot clash with the
  // letters or with the ':' and '?' that getopt_long returns.
  enum { o_syntax = 256, o_keep_case, o_no_pre, o_map, o_help, o_version };
  static const struct ::option longopts[] = {
      {"output", required_argument, nullptr, 'o'},
      {"include", required_argument, nullptr, 'I'},
      {"define", required_argument, nullptr, 'D'},
      {"syntax", required_argument, nullptr, o_syntax},
      {"keep-case", no_argument, nullptr, o_keep_case},
      {"no-preprocess", no_argument, nullptr, o_no_pre},
      {"map", required_argument, nullptr, o_map},
      {"help", no_argument, nullptr, o_help},
      {"version", no_argument, nullptr, o_version},
      {nullptr, 0, nullptr, 0}};
  // With this and the ':' that opens the option string, getopt_long prints nothing itself and
  // returns ':' for a missing value, apart from '?' for an unknown option.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":o:I:D:", longopts, nullptr)) != -1) {
    switch (c) {
    case 'o':
      outdir = optarg;
      break;
    case 'I':
      opt.include_dirs.push_back(optarg);
      break;
    case 'D': {
      std::string d = optarg;
      // Only the first '=' separates: "A=B=C" defines A as "B=C", and "A" alone gets an empty
      // value.
      size_t eq = d.find('=');
      if (eq == 0 || d.empty())
        usage_error("bad definition: ", optarg);
      if (eq == std::string::npos)
        opt.defines.emplace_back(d, "");
      else
        opt.defines.emplace_back(d.substr(0, eq), d.substr(eq + 1));
      break;
    }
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

  std::vector<source_arg> sources;
  std::map<std::string, std::string> by_module;
  for (int i = optind; i < argc; i++) {
    source_arg s{argv[i], module_name(argv[i])};
    // Two sources of one module, such as a/io.asm and b/io.asm, would write the same IO.xrf. They
    // are refused before anything is written; emplace keeps the first path, so the message can
    // name both.
    auto [it, added] = by_module.emplace(s.module, s.path);
    if (!added) {
      std::fprintf(stderr, "telvo-scan: %s and %s are both module %s\n", it->second.c_str(),
                   s.path.c_str(), s.module.c_str());
      return 1;
    }
    sources.push_back(s);
  }
  std::error_code ec;
  std::filesystem::create_directories(outdir, ec);
  struct stat st;
  // This check decides, not the error code above: a folder that was already there is fine.
  if (stat(outdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "telvo-scan: %s: cannot make the output folder\n", outdir.c_str());
    return 1;
  }

  diagnostics diag;
  // One bad source does not stop the others, whose .xrf files are still written, but once this is
  // set neither PROG.sym nor telvo.cmd is.
  bool failed = false;
  for (const source_arg &s : sources) {
    xref_list list;
    try {
      std::string text;
      if (!load_file(s.path, &text))
        throw scan_error(s.path + ": cannot open: " + std::strerror(errno ? errno : ENOENT));
      syntax syn = forced ? forced_syntax : guess_syntax(text);
      if (syn == syntax::masm)
        scan_masm(s.path, opt, diag, &list);
      else
        scan_nasm(s.path, opt, diag, &list);
    } catch (const scan_error &e) {
      std::fprintf(stderr, "%s\n", e.what());
      failed = true;
      // Skips the write, so a list filled only up to the error never reaches the disk.
      continue;
    }
    std::string path = (std::filesystem::path(outdir) / (s.module + ".xrf")).string();
    std::string why;
    if (!write_whole(path, xref_text(list), &why)) {
      std::fprintf(stderr, "telvo-scan: %s: cannot write: %s\n", path.c_str(), why.c_str());
      failed = true;
    }
  }

  bool have_sym = false;
  // The symbols of all the maps gather in one list for a single PROG.sym; one map that throws
  // means none is written.
  if (!maps.empty() && !failed) {
    std::vector<map_symbol> syms;
    try {
      for (const auto &m : maps)
        read_map(m, &syms);
      std::string path = (std::filesystem::path(outdir) / "PROG.sym").string();
      std::string why;
      if (!write_whole(path, sym_text(syms), &why)) {
        std::fprintf(stderr, "telvo-scan: %s: cannot write: %s\n", path.c_str(), why.c_str());
        failed = true;
      }
      have_sym = !failed;
    } catch (const scan_error &e) {
      std::fprintf(stderr, "%s\n", e.what());
      failed = true;
    }
  }

  if (!failed) {
    std::string prefix = command_prefix(outdir);
    // 4 is the length of "PROG", which is among the names only when its file was written.
    size_t longest = have_sym ? 4 : 0;
    for (const auto &s : sources)
      longest = std::max(longest, s.module.size());
    // The limit holds for the prefix with the longest name: "out\" and an 8-letter module make 12.
    // Past it the names go in bare, which works from inside the folder, as the message says.
    if (prefix == "?" || prefix.size() + longest > 64) {
      std::fprintf(stderr,
                   "telvo-scan: a telvo command cannot name the folder %s; run telvo there: "
                   "cd %s && telvo @telvo.cmd\n",
                   outdir.c_str(), outdir.c_str());
      prefix.clear();
    }
    // For folder "out" with modules A and B and no map, the lines are "out\telvo = -NS", "out\A",
    // "out\B" and ";".
    std::string cmd = prefix + "telvo =";
    if (!have_sym)
      cmd += " -NS";
    cmd += "\n";
    if (have_sym)
      cmd += prefix + "PROG\n";
    for (const auto &s : sources)
      cmd += prefix + s.module + "\n";
    cmd += ";\n";
    std::string path = (std::filesystem::path(outdir) / "telvo.cmd").string();
    std::string why;
    // Written last, after each file it names is complete.
    if (!write_whole(path, cmd, &why)) {
      std::fprintf(stderr, "telvo-scan: %s: cannot write: %s\n", path.c_str(), why.c_str());
      failed = true;
    }
  }
  // Skipped lines are only reported: they leave the exit status as it is.
  if (diag.skipped)
    std::fprintf(stderr, "telvo-scan: %zu line%s skipped\n", diag.skipped,
                 diag.skipped == 1 ? "" : "s");
  return failed ? 1 : 0;
}

} // namespace
} // namespace telvo::scan

int main(int argc, char **argv) { return telvo::scan::run(argc, argv); }
