// The NASM scanner. With nasm on PATH the module is first run through "nasm -E", so that
// macros, includes and conditionals come out as the assembler sees them; its %line
// markers give each line its file and line. Lines that a user macro expanded to carry the
// macro's own lines there, so they are given back to the line that invoked the macro.
// Without nasm the raw sources are read, following %include and skipping macro bodies.
//
// PROCs: NASM has none, so a non-local label in a code section that is a CALL target or
// declared global is taken for one, and runs up to the next such label in its section.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <unordered_set>

#include "scan/lexer.h"
#include "scan/scan.h"
#include "scan/words.h"
#include "scan/xref_rules.h"

namespace telvo::scan {
namespace {

// NASM's side of the shared lexer: names start with a letter, '_', '.', '?' or the '$' that
// escapes a reserved word, and go on with digits, '#', '@' and '~'; ';' comments; three
// kinds of quotes, of which the backquoted one takes backslash escapes.
constexpr char_table nasm_chars("_.?$", "#@~");
constexpr lex_rules nasm_rules{&nasm_chars, ';', "'\"`", false, true};

// The shared tokenizer finds a word's record through its callback; NASM's names are looked
// up by their text later, so the record is an empty one.
struct nasm_word {
  uint32_t key = 0, key_len = 0;
};

bool id_start(unsigned char c) { return (nasm_chars.cls[c] & c_start) && c != '$'; }
bool id_char(unsigned char c) { return nasm_chars.cls[c] & c_word; }

// The position after the string that opens with the quote at raw[i], or the end of raw
// when it is not closed. Raw lines are only searched for names, so escapes do not matter.
size_t past_quoted(std::string_view raw, size_t i) {
  size_t close = raw.find(raw[i], i + 1);
  return close == std::string_view::npos ? raw.size() : close + 1;
}
// Folds ASCII letters alone, so the result does not depend on the locale. Directives, registers
// and mnemonics are compared in this form, while symbol names keep their case.
std::string lower(std::string_view s) {
  std::string r(s);
  for (char &c : r)
    if (c >= 'A' && c <= 'Z')
      c = char(c + 32);
  return r;
}

std::unordered_set<std::string> word_set(const char *text) {
  std::unordered_set<std::string> s;
  for_each_word(text, [&](std::string_view w) { s.emplace(w); });
  return s;
}

const std::unordered_set<std::string> &registers() {
  static const auto s = word_set(registers_text);
  return s;
}
const std::unordered_set<std::string> &mnemonics() {
  static const auto s = word_set(mnemonics_text);
  return s;
}
// Words of expressions and operand sizes: never references.
const std::unordered_set<std::string> &operators() {
  static const auto s = word_set(
      "byte word dword qword tword oword yword zword far near short strict nosplit rel abs "
      "seg wrt to dup ptr __sect__ __?sect?__ __bits__ __?bits?__ __float8__ __float16__ "
      "__float32__ __float64__ __float80m__ __float80e__ __float128l__ __float128h__ "
      "__utf16__ __utf32__ __?float32?__ __?float64?__ ? __file__ __line__");
  return s;
}
const std::unordered_set<std::string> &data_words() {
  static const auto s = word_set("db dw dd dq dt do dy dz resb resw resd resq rest reso resy "
                                 "resz incbin");
  return s;
}
// Directives whose operands are read for references, and those read for nothing.
const std::unordered_set<std::string> &ref_directives() {
  static const auto s =
      word_set("org align alignb times absolute at istruc sectalign");
  return s;
}
const std::unordered_set<std::string> &quiet_directives() {
  static const auto s = word_set(
      "bits use16 use32 use64 cpu default warning map list float uppercase import export "
      "library module osabi safeseh iend endstruc required gprel debug");
  return s;
}

// A name's state under the shared definition and reference rules, and what NASM adds.
struct sym : name_state {
  bool absolute = false;
  bool is_global = false;
  bool called = false;
};

// One line of the stream the statements are read from.
struct src_line {
  uint32_t file;
  uint32_t line;
  std::string_view text;
};

// One entry for each distinct section name. The code flag is settled when the section is first
// entered; coming back to it with other attributes does not change it.
struct section_info {
  uint32_t name;
  bool code;
  std::vector<uint32_t> labels; // non-local code labels in order, by name index
};

// Where a definition or reference stood among the labels of its section, to give it its
// PROC once every CALL target is known.
struct place {
  int32_t section; // -1: none
  int32_t label;   // index into that section's labels, -1: before the first
};

class nasm_scanner {
public:
  nasm_scanner(const scan_options &opt, diagnostics &diag, xref_list *out)
      : opt_(opt), diag_(diag), out_(out), names_(out), sink_(out) {}

  void scan_module(const std::string &path) {
    for (const auto &d : opt_.defines)
      defined_.insert(d.first);
    std::string text;
    if (!load_file(path, &text))
      throw scan_error(path + ": cannot open");
    preprocessed_ = opt_.use_nasm && have_nasm();
    if (preprocessed_) {
      std::string why;
      if (!run_preprocessed(path, text, &why)) {
        diag_.warn(path, 0, "read as it is, without expanding its macros: " + why);
        preprocessed_ = false;
      }
    } else if (!diag_.nasm_notice_said && !diag_.quiet) {
      diag_.nasm_notice_said = true;
      std::fprintf(stderr, "telvo-scan: %s\n",
                   opt_.use_nasm ? "nasm is not on PATH: NASM sources are read as they are, "
                                   "without expanding their macros"
                                 : "NASM sources are read as they are, without expanding "
                                   "their macros");
    }
    if (!preprocessed_) {
      raw_file(path, text, 0);
      // Blocks left open end with the module.
      for (size_t k = raw_conds_.size(); k-- > 0;)
        diag_.warn(raw_conds_[k].first, raw_conds_[k].second,
                   "%if without %endif; closed at the end of the module");
    }
    finish();
  }

private:
  const scan_options &opt_;
  diagnostics &diag_;
  xref_list *out_;
  name_index names_;
  xref_sink sink_;
  std::map<std::string, sym, std::less<>> syms_;
  std::vector<section_info> sections_;
  int32_t section_ = -1;
  std::vector<place> def_places_, ref_places_;
  std::string base_;          // the last non-local label, for .local labels
  bool in_struc_ = false;     // between struc and endstruc
  bool struc_named_ = false;  // its name's label has been read
  std::string struc_name_;
  std::set<std::string> defined_; // %define'd and -D names, for %ifdef without nasm
  // The first %define of a name wins; later ones leave the recorded position as it is. Macros that
  // take parameters are not entered.
  std::map<std::string, std::pair<uint32_t, uint32_t>> single_macros_; // name: file, line
  std::set<std::string> multi_macros_;
  // For each open %if, its position for the error message. This stack, raw_on_, cond_taken_ and
  // cond_parent_ grow and shrink together.
  std::vector<std::pair<std::string, uint32_t>> raw_conds_;
  std::vector<bool> raw_on_;

  // Position of the current line.
  uint32_t file_ = 0, line_ = 0;
  std::vector<std::string> file_names_;

  std::string fname() const { return out_->files[file_]; }

  // Every %line marker names a file: looked up, not searched for.
  std::unordered_map<std::string, uint32_t> file_ids_;
  uint32_t file_id(const std::string &name) {
    auto [it, added] = file_ids_.try_emplace(name, uint32_t(out_->files.size()));
    if (added)
      out_->files.push_back(name);
    return it->second;
  }

  static bool have_nasm() {
    const char *path = std::getenv("PATH");
    if (!path)
      return false;
    std::string p = path;
    size_t s = 0;
    // The test is <= so that an empty last element is seen too. With "/bin:", of length 5, the
    // second round starts at 5, finds an empty name and looks in the current directory, which is
    // what an empty PATH element means.
    while (s <= p.size()) {
      size_t e = p.find(':', s);
      if (e == std::string::npos)
        e = p.size();
      std::string dir = p.substr(s, e - s);
      if (dir.empty())
        dir = ".";
      if (access((dir + "/nasm").c_str(), X_OK) == 0)
        return true;
      s = e + 1;
    }
    return false;
  }

  // ---- nasm -E ----

  // The output format that nasm -E is run for, so that what depends on it
  // (__OUTPUT_FORMAT__, format directives) comes out as the build has it: the one given
  // with -f; else bin for a source with ORG (only bin has it), elf64 or elf32 for 64- or
  // 32-bit code, obj for 16-bit code.
  std::string output_format(const std::string &text) const {
    if (!opt_.nasm_format.empty())
      return opt_.nasm_format;
    int bits = 16;
    bool org = false;
    std::vector<std::string_view> lines;
    split_lines(text, &lines);
    for (std::string_view l : lines) {
      std::string w = lower(first_word(l));
      std::string arg = lower(first_word(after_word(l)));
      if (!w.empty() && w[0] == '[')
        w.erase(0, 1);
      if (!arg.empty() && arg.back() == ']')
        arg.pop_back();
      if (w == "org")
        org = true;
      else if ((w == "bits" && arg == "64") || w == "use64")
        bits = 64;
      else if (((w == "bits" && arg == "32") || w == "use32") && bits < 32)
        bits = 32;
    }
    return org ? "bin" : bits == 64 ? "elf64" : bits == 32 ? "elf32" : "obj";
  }

  // An %include of the source that names a FIFO or a device would make nasm wait or read
  // for ever: such a source is read without nasm.
  std::string unreadable_include(const std::string &path, const std::string &text) const {
    std::vector<std::string_view> lines;
    split_lines(text, &lines);
    for (size_t i = 0; i < lines.size(); i++) {
      if (lower(first_word(lines[i])) != "%include")
        continue;
      std::string_view rest = after_word(lines[i]);
      size_t q1 = rest.find_first_of("\"'<");
      size_t q2 = q1 == std::string_view::npos ? q1 : rest.find_first_of("\"'>", q1 + 1);
      if (q2 == std::string_view::npos)
        continue;
      std::string name(rest.substr(q1 + 1, q2 - q1 - 1));
      std::string found = find_include(name, path, opt_.include_dirs);
      struct stat st;
      if (!found.empty() && stat(found.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return path + ":" + std::to_string(i + 1) + ": include file " + name +
               " is not a regular file";
    }
    return std::string();
  }

  // Whether the %include tree of the source passes the limits of a module, walked before
  // nasm reads it: nasm would take time in proportion to every inclusion.
  std::string include_tree_too_big(const std::string &path, const std::string &text) const {
    std::map<std::string, std::string> texts;
    size_t count = 0, bytes = 0;
    std::string why;
    std::function<void(const std::string &, const std::string &, int)> walk =
        [&](const std::string &file, const std::string &body, int depth) {
          std::vector<std::string_view> lines;
          split_lines(body, &lines);
          for (std::string_view l : lines) {
            if (!why.empty())
              return;
            if (lower(first_word(l)) != "%include")
              continue;
            std::string_view rest = after_word(l);
            size_t q1 = rest.find_first_of("\"'<");
            size_t q2 = q1 == std::string_view::npos ? q1 : rest.find_first_of("\"'>", q1 + 1);
            if (q2 == std::string_view::npos)
              continue;
            std::string found =
                find_include(std::string(rest.substr(q1 + 1, q2 - q1 - 1)), file, opt_.include_dirs);
            if (found.empty())
              continue;
            auto it = texts.find(found);
            if (it == texts.end()) {
              std::string t;
              if (!load_file(found, &t))
                continue;
              it = texts.emplace(found, std::move(t)).first;
            }
            count++;
            bytes += it->second.size();
            if (depth + 1 > max_include_depth || count > max_includes || bytes > max_include_bytes) {
              why = "its includes pass the limits of a module";
              return;
            }
            walk(found, it->second, depth + 1);
          }
        };
    walk(path, text, 0);
    return why;
  }

  // Runs nasm -E on the module and reads its output; false, with nasm's own message in
  // why, when nasm fails, goes quiet for too long (waiting on a FIFO, say) or writes
  // more than a module may hold.
  bool run_preprocessed(const std::string &path, const std::string &source, std::string *why) {
    *why = unreadable_include(path, source);
    if (why->empty())
      *why = include_tree_too_big(path, source);
    if (!why->empty())
      return false;
    // A bound on the lines nasm reads, for a tree that includes a file many times over.
    std::vector<std::string> args = {"nasm", "-E", "-f", output_format(source),
                                     "--limit-lines", "10000000"};
    std::string dir = std::filesystem::path(path).parent_path().string();
    args.push_back("-I" + (dir.empty() ? std::string("./") : dir + "/"));
    for (const auto &d : opt_.include_dirs)
      args.push_back("-I" + (d.empty() || d.back() == '/' ? d : d + "/"));
    for (const auto &d : opt_.defines)
      args.push_back("-D" + d.first + (d.second.empty() ? "" : "=" + d.second));
    args.push_back(path);
    int out[2], err[2];
    // Close-on-exec: a nasm started at the same time on another thread must not keep
    // this one's pipes open, or its reader would wait for that other nasm to end too.
    if (pipe2(out, O_CLOEXEC) != 0) {
      *why = "cannot run nasm -E";
      return false;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      *why = "cannot run nasm -E";
      return false;
    }
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      int nul = open("/dev/null", O_RDONLY);
      if (nul >= 0)
        dup2(nul, 0);
      close(out[0]);
      close(out[1]);
      close(err[0]);
      close(err[1]);
      execvp("nasm", argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
      close(out[0]);
      close(err[0]);
      *why = "cannot run nasm -E";
      return false;
    }
    std::string text, errors;
    std::vector<char> buf(size_t(1) << 16);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    bool killed = false;
    size_t cap = max_include_bytes + 16 * source.size();
    while (open_fds > 0) {
      int r = poll(fds, 2, nasm_quiet_ms);
      if (r < 0 && errno == EINTR)
        continue;
      if (r <= 0) {
        *why = "nasm -E wrote nothing for " + std::to_string(nasm_quiet_ms / 1000) +
               " seconds and was stopped";
        killed = true;
        break;
      }
      for (pollfd &f : fds) {
        if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR)))
          continue;
        ssize_t n = read(f.fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0) {
          close(f.fd);
          f.fd = -1;
          open_fds--;
          continue;
        }
        std::string &to = f.fd == out[0] ? text : errors;
        if (&to == &errors && errors.size() > 65536)
          continue;
        to.append(buf.data(), size_t(n));
      }
      if (text.size() > cap) {
        *why = "nasm -E wrote more than " + std::to_string(cap >> 20) + " MB and was stopped";
        killed = true;
        break;
      }
    }
    if (killed)
      kill(pid, SIGKILL);
    for (pollfd &f : fds)
      if (f.fd >= 0)
        close(f.fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (killed)
      return false;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      // nasm's first error, as it said it.
      std::string said;
      std::vector<std::string_view> lines;
      split_lines(errors, &lines);
      for (std::string_view l : lines)
        if (said.empty() || (l.find("error") != std::string_view::npos &&
                             said.find("error") == std::string::npos))
          said = std::string(l.substr(0, 300));
      *why = said.empty() ? std::string("nasm -E failed") : "nasm -E failed: " + said;
      return false;
    }
    preprocessed(text);
    return true;
  }
  static constexpr int nasm_quiet_ms = 20000;

  // The raw lines of a file named by a %line marker, with its macro bodies marked.
  struct raw_info {
    std::string text;
    std::vector<std::string_view> lines;         // index: line - 1
    std::vector<uint8_t> in_macro;               // 1: a line of a %macro ... %endmacro
    std::vector<uint8_t> body_first, body_last;  // first and last body lines
    // The %if branches outside macro bodies, to tell which %define lines nasm obeyed:
    // its output shows the lines it kept, but not the directives it read.
    struct branch {
      int parent;             // -1: none
      int group;              // the branches of one %if ... %endif share it
      uint32_t first, last;   // lines of the branch, its own directive included
      std::string word, arg;  // "%ifdef", "X"
    };
    std::vector<branch> branches;
    std::vector<std::vector<int>> groups;
    std::vector<int> branch_of;       // per line: the innermost branch, -1: none
    std::vector<uint32_t> emitted;    // per line: how many lines up to it nasm emitted
    std::vector<int8_t> live;         // per branch: -1 not known yet
    std::vector<uint32_t> rep_start;  // per %endrep line: its %rep line
    bool loaded = false;
  };
  // %define lines outside macro bodies, in the order met; a name is defined by the first
  // of its lines that lies in branches nasm took.
  struct define_line {
    std::string name;
    raw_info *file;
    uint32_t file_id, line;
  };
  std::vector<define_line> define_lines_;
  std::set<std::string> define_names_;
  std::map<std::string, raw_info> raws_;

  raw_info &raw(const std::string &name) {
    raw_info &r = raws_[name];
    if (r.loaded)
      return r;
    r.loaded = true;
    load_file(name, &r.text);
    split_lines(r.text, &r.lines);
    size_t n = r.lines.size();
    r.in_macro.assign(n + 2, 0);
    r.body_first.assign(n + 2, 0);
    r.body_last.assign(n + 2, 0);
    int depth = 0;
    size_t start = 0;
    r.branch_of.assign(n + 2, -1);
    r.rep_start.assign(n + 2, 0);
    std::vector<uint32_t> reps;
    r.emitted.assign(n + 2, 0);
    std::vector<int> open;
    for (size_t i = 0; i < n; i++) {
      std::string w = lower(first_word(r.lines[i]));
      uint32_t ln = uint32_t(i + 1);
      if (!depth && w.rfind("%if", 0) == 0) {
        r.groups.emplace_back();
        r.groups.back().push_back(int(r.branches.size()));
        r.branches.push_back({open.empty() ? -1 : open.back(), int(r.groups.size() - 1), ln, ln,
                              w, std::string(first_word(after_word(r.lines[i])))});
        open.push_back(int(r.branches.size() - 1));
      } else if (!depth && (w.rfind("%elif", 0) == 0 || w == "%else") && !open.empty()) {
        int prev = open.back();
        r.branches[size_t(prev)].last = ln - 1;
        int g = r.branches[size_t(prev)].group;
        r.groups[size_t(g)].push_back(int(r.branches.size()));
        r.branches.push_back({r.branches[size_t(prev)].parent, g, ln, ln, w,
                              std::string(first_word(after_word(r.lines[i])))});
        open.back() = int(r.branches.size() - 1);
      } else if (!depth && w == "%endif" && !open.empty()) {
        r.branches[size_t(open.back())].last = ln;
        open.pop_back();
      }
      r.branch_of[ln] = open.empty() ? -1 : open.back();
      if (!depth && w == "%rep")
        reps.push_back(ln);
      else if (!depth && (w == "%endrep" || w == "%endr") && !reps.empty()) {
        r.rep_start[ln] = reps.back();
        reps.pop_back();
      }
      if (w == "%macro" || w == "%imacro" || w == "%rmacro" || w == "%irmacro") {
        if (depth++ == 0) {
          start = i;
          std::string nm(first_word(after_word(r.lines[i])));
          macro_names_.insert(w[1] == 'i' ? lower(nm) : nm);
        }
      }
      if (depth)
        r.in_macro[i + 1] = 1;
      if ((w == "%endmacro" || w == "%endm") && depth > 0 && --depth == 0) {
        if (i > start + 1) {
          r.body_first[start + 2] = 1;
          r.body_last[i] = 1;
        }
      }
      // %define'd names used as symbols: defined where the %define stands, unless it
      // lies in a macro body or in a branch nasm did not take.
      if (!r.in_macro[ln] && (w == "%define" || w == "%xdefine" || w == "%assign" ||
                              w == "%idefine" || w == "%ixdefine" || w == "%iassign")) {
        std::string_view rest = after_word(r.lines[i]);
        std::string nm = std::string(first_word(rest));
        if (!nm.empty() && nm.find('(') == std::string::npos) {
          single_macros_.try_emplace(nm, file_id(name), ln);
          define_lines_.push_back({nm, &r, file_id(name), ln});
          define_names_.insert(nm);
        }
      }
    }
    for (int b : open)
      r.branches[size_t(b)].last = uint32_t(n);
    r.live.assign(r.branches.size(), -1);
    return r;
  }

  // Whether nasm took a branch: it did when it emitted a line of it, not when it emitted
  // a line of another branch of the same %if. With no line to tell (a branch of
  // directives only), %ifdef and %ifndef are judged from the names defined so far and
  // -D, %if from a plain number, and any other condition counts as true.
  bool emitted_in(const raw_info &r, const raw_info::branch &b) const {
    return r.emitted[b.last] > r.emitted[b.first - 1];
  }
  bool branch_live(raw_info &r, int b) {
    if (b < 0)
      return true;
    if (r.live[size_t(b)] >= 0)
      return r.live[size_t(b)] == 1;
    const auto &br = r.branches[size_t(b)];
    bool on = false;
    if (branch_live(r, br.parent)) {
      int taken = -1;
      const auto &group = r.groups[size_t(br.group)];
      for (int s : group)
        if (emitted_in(r, r.branches[size_t(s)]))
          taken = s;
      for (size_t k = 0; taken < 0 && k < group.size(); k++)
        if (condition_holds(r.branches[size_t(group[k])]))
          taken = group[k];
      on = taken == b;
    }
    r.live[size_t(b)] = on ? 1 : 0;
    return on;
  }
  bool condition_holds(const raw_info::branch &b) const {
    std::string w = b.word;
    bool negate = false;
    for (const char *form : {"%elif", "%if"})
      if (w.rfind(form, 0) == 0) {
        w = w.substr(std::strlen(form));
        break;
      }
    if (w.size() > 1 && w[0] == 'n' && w != "num") {
      negate = true;
      w = w.substr(1);
    }
    if (b.word == "%else")
      return true;
    if (w == "def") {
      bool known = false;
      for (const auto &d : opt_.defines)
        known = known || d.first == b.arg;
      known = known || define_names_.count(b.arg) > 0;
      return known != negate;
    }
    if (w.empty()) {
      char *end = nullptr;
      long long v = std::strtoll(b.arg.c_str(), &end, 0);
      if (!b.arg.empty() && end && *end == 0)
        return (v != 0) != negate;
    }
    return true;
  }

  // Multi-line macro names as %macro defines them (lower case for %imacro), and the last
  // line given out of its own file, whose label may stand before a macro call.
  std::set<std::string, std::less<>> macro_names_;
  std::pair<uint32_t, uint32_t> label_line_{};

  bool calls_macro(std::string_view line) const {
    std::string_view w = first_word(line);
    if (!w.empty() && w.back() == ':') {
      w = first_word(after_word(line));
    } else if (size_t colon = w.find(':'); colon != std::string_view::npos) {
      w = w.substr(colon + 1);
      if (w.empty())
        w = first_word(after_word(line));
    }
    return !w.empty() && (macro_names_.count(w) || macro_names_.count(lower(w)));
  }

  // The views point into text, which must outlive them. A carriage return before the newline is
  // dropped, a last line without a newline still counts, and a newline at the very end adds no
  // empty line.
  static void split_lines(const std::string &text, std::vector<std::string_view> *lines) {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos)
        nl = text.size();
      size_t e = nl;
      if (e > pos && text[e - 1] == '\r')
        e--;
      lines->emplace_back(text.data() + pos, e - pos);
      pos = nl + 1;
    }
  }

  static std::string_view first_word(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
      i++;
    size_t b = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != ';')
      i++;
    return s.substr(b, i - b);
  }
  // Finds the end of the word by pointer difference, which works because first_word() returns a
  // view into the same text. The result still begins with the blanks after the word.
  static std::string_view after_word(std::string_view s) {
    std::string_view w = first_word(s);
    if (w.empty())
      return std::string_view();
    return s.substr(size_t(w.data() - s.data()) + w.size());
  }

  static bool blank_or_comment(std::string_view s) {
    for (char c : s) {
      if (c == ';')
        return true;
      if (c != ' ' && c != '\t' && c != '\r')
        return false;
    }
    return true;
  }

  void preprocessed(const std::string &text) {
    std::vector<std::string_view> lines;
    split_lines(text, &lines);
    std::string cur_name;
    uint32_t cur_file = 0;
    int64_t next = 1, step = 1;
    raw_info *r = nullptr;
    std::map<uint32_t, uint32_t> consumed; // per file: the last raw line given out
    bool prev_macro = false;
    uint32_t prev_line = 0, invocation = 0;
    // The file whose own lines are being read: a macro defined in an include file is
    // called from here, though its lines carry the include file's name.
    raw_info *outer = nullptr;
    uint32_t outer_file = 0;
    for (std::string_view l : lines) {
      if (l.rfind("%line ", 0) == 0) {
        // "%line N+M file"
        std::string_view rest = l.substr(6);
        size_t plus = rest.find('+');
        size_t sp = rest.find(' ');
        if (plus == std::string_view::npos || sp == std::string_view::npos || plus > sp)
          continue;
        next = std::atoll(std::string(rest.substr(0, plus)).c_str());
        step = std::atoll(std::string(rest.substr(plus + 1, sp - plus - 1)).c_str());
        cur_name = std::string(rest.substr(sp + 1));
        cur_file = file_id(cur_name);
        r = &raw(cur_name);
        if (!outer || !(next > 0 && size_t(next) < r->in_macro.size() && r->in_macro[size_t(next)])) {
          outer = r;
          outer_file = cur_file;
        }
        continue;
      }
      uint32_t ln = uint32_t(next);
      next += step;
      if (!r)
        continue;
      bool is_macro = ln < r->in_macro.size() && r->in_macro[ln];
      if (!is_macro && ln < r->emitted.size())
        r->emitted[ln] = 1;
      uint32_t at = ln;
      if (is_macro) {
        bool fresh = !prev_macro || (r->body_first[ln] && prev_line < r->body_last.size() &&
                                     r->body_last[prev_line]);
        if (fresh) {
          // The call is the next line not yet given out that is no directive; a %rep
          // body repeats, so its %endrep leads back to the body's first line.
          // A call after a label ("nmi: irq") has its label given out first, at the call's
          // own line.
          const raw_info &o = *outer;
          uint32_t k = consumed[outer_file] + 1;
          if (label_line_ == std::pair<uint32_t, uint32_t>{outer_file, k - 1} && k >= 2 &&
              calls_macro(o.lines[k - 2])) {
            k--;
            label_line_ = {};
          }
          bool looped = false;
          while (k <= o.lines.size()) {
            if (o.in_macro[k] || blank_or_comment(o.lines[k - 1])) {
              k++;
              continue;
            }
            std::string_view w = first_word(o.lines[k - 1]);
            if (w.empty() || w[0] != '%')
              break;
            if (o.rep_start[k] && !looped) {
              looped = true;
              k = o.rep_start[k] + 1;
            } else {
              k++;
            }
          }
          invocation = k <= o.lines.size() ? k : ln;
          consumed[outer_file] = invocation;
        }
        at = invocation;
      } else {
        consumed[cur_file] = std::max(consumed[cur_file], ln);
        label_line_ = {cur_file, ln};
        outer = r;
        outer_file = cur_file;
      }
      prev_macro = is_macro;
      prev_line = ln;
      if (blank_or_comment(l))
        continue;
      const raw_info &from = is_macro ? *outer : *r;
      file_ = is_macro ? outer_file : cur_file;
      line_ = at;
      std::string_view raw_line =
          at - 1 < from.lines.size() ? from.lines[at - 1] : std::string_view();
      expanded_ = is_macro;
      statement(l, raw_line);
      macro_refs(raw_line);
      if (seen_lines_.insert({file_, line_}).second && !attribute_line(raw_line))
        hidden_.push_back({file_, line_, raw_line, cur_seg(), here(), out_->refs.size()});
    }
  }

  // ---- raw sources ----

  void raw_file(const std::string &path, const std::string &text, int depth) {
    uint32_t fid = file_id(path);
    std::vector<std::string_view> lines;
    split_lines(text, &lines);
    int macro_depth = 0;
    uint32_t macro_line = 0;
    for (size_t i = 0; i < lines.size(); i++) {
      file_ = fid;
      line_ = uint32_t(i + 1);
      std::string_view l = lines[i];
      std::string w = lower(first_word(l));
      if (macro_depth) {
        if (w == "%macro" || w == "%imacro" || w == "%rmacro" || w == "%irmacro")
          macro_depth++;
        else if (w == "%endmacro" || w == "%endm")
          macro_depth--;
        continue;
      }
      bool on = raw_on_.empty() || raw_on_.back();
      if (w == "%if" || w.rfind("%if", 0) == 0) {
        bool parent = on;
        bool t = true;
        std::string nm(first_word(after_word(l)));
        if (w == "%ifdef")
          t = defined_.count(nm) > 0;
        else if (w == "%ifndef")
          t = defined_.count(nm) == 0;
        else if (w == "%ifmacro")
          t = multi_macros_.count(nm) > 0;
        else if (w == "%if")
          t = raw_condition(after_word(l)) != 0;
        raw_conds_.push_back({path, line_});
        raw_on_.push_back(parent && t);
        cond_taken_.push_back(parent && t);
        cond_parent_.push_back(parent);
        continue;
      }
      if (w.rfind("%elif", 0) == 0 || w == "%else") {
        if (raw_on_.empty())
          continue;
        bool t = !cond_taken_.back() && cond_parent_.back();
        if (w == "%elifdef")
          t = t && defined_.count(std::string(first_word(after_word(l)))) > 0;
        else if (w == "%elifndef")
          t = t && defined_.count(std::string(first_word(after_word(l)))) == 0;
        else if (w == "%elif")
          t = t && raw_condition(after_word(l)) != 0;
        raw_on_.back() = t;
        if (t)
          cond_taken_.back() = true;
        continue;
      }
      if (w == "%endif") {
        if (!raw_on_.empty()) {
          raw_on_.pop_back();
          raw_conds_.pop_back();
          cond_taken_.pop_back();
          cond_parent_.pop_back();
        }
        continue;
      }
      if (!on)
        continue;
      if (w == "%macro" || w == "%imacro" || w == "%rmacro" || w == "%irmacro") {
        macro_depth = 1;
        macro_line = line_;
        multi_macros_.insert(std::string(first_word(after_word(l))));
        continue;
      }
      if (w == "%include") {
        std::string_view rest = after_word(l);
        size_t q1 = rest.find_first_of("\"'<");
        size_t q2 = q1 == std::string_view::npos ? q1 : rest.find_first_of("\"'>", q1 + 1);
        if (q2 == std::string_view::npos) {
          diag_.skip(fname(), line_, "%include", "%include without a file name; skipped");
          continue;
        }
        std::string name(rest.substr(q1 + 1, q2 - q1 - 1));
        uint32_t at = line_;
        if (const source_file *f = diag_.include(name, path, line_, depth + 1, opt_.include_dirs))
          raw_file(f->path, f->text, depth + 1);
        line_ = at;
        continue;
      }
      if (w == "%define" || w == "%xdefine" || w == "%assign" || w == "%idefine" ||
          w == "%ixdefine" || w == "%iassign") {
        std::string nm(first_word(after_word(l)));
        size_t paren = nm.find('(');
        if (paren != std::string::npos)
          nm.resize(paren);
        defined_.insert(nm);
        if (paren == std::string::npos)
          raw_values_[nm] = std::string(after_word(after_word(l)));
        if (paren == std::string::npos && !nm.empty()) {
          if (!single_macros_.count(nm))
            single_macros_[nm] = {fid, line_};
          define_macro_name(nm);
        }
        continue;
      }
      if (!w.empty() && w[0] == '%')
        continue; // other preprocessor directives
      statement(l, l);
    }
    if (macro_depth)
      diag_.warn(path, macro_line, "%macro without %endmacro; closed at the end of the file");
  }
  std::vector<bool> cond_taken_, cond_parent_;
  std::map<std::string, std::string, std::less<>> raw_values_; // %define'd and -D texts

  // A raw %if's condition as far as it can be known without nasm: a number, a name
  // defined to a number, or one comparison of two such; 1 true, 0 false, -1 not known
  // (taken as true).
  int raw_condition(std::string_view expr) const {
    size_t semi = expr.find(';');
    if (semi != std::string_view::npos)
      expr = expr.substr(0, semi);
    static const char *const ops[] = {"==", "!=", "<>", "<=", ">=", "=", "<", ">"};
    for (const char *op : ops) {
      size_t at = expr.find(op);
      if (at == std::string_view::npos)
        continue;
      int64_t a = 0, b = 0;
      if (!raw_value(expr.substr(0, at), &a, 0) ||
          !raw_value(expr.substr(at + std::strlen(op)), &b, 0))
        return -1;
      std::string_view o = op;
      bool r = o == "==" || o == "=" ? a == b
               : o == "!=" || o == "<>" ? a != b
               : o == "<=" ? a <= b
               : o == ">=" ? a >= b
               : o == "<"  ? a < b
                           : a > b;
      return r ? 1 : 0;
    }
    int64_t v = 0;
    return raw_value(expr, &v, 0) ? (v != 0) : -1;
  }

  bool raw_value(std::string_view t, int64_t *v, int depth) const {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '('))
      t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r' ||
                          t.back() == ')'))
      t.remove_suffix(1);
    if (t.empty() || depth > 8)
      return false;
    if (t[0] >= '0' && t[0] <= '9') {
      std::string n(t);
      int base = 10;
      if (n.size() > 2 && n[0] == '0' && (n[1] == 'x' || n[1] == 'X')) {
        n = n.substr(2);
        base = 16;
      } else if (n.back() == 'h' || n.back() == 'H') {
        n.pop_back();
        base = 16;
      }
      char *end = nullptr;
      *v = int64_t(std::strtoll(n.c_str(), &end, base));
      return end && *end == 0;
    }
    auto it = raw_values_.find(t);
    if (it != raw_values_.end())
      return raw_value(it->second, v, depth + 1);
    for (const auto &d : opt_.defines)
      if (d.first == t)
        return raw_value(d.second, v, depth + 1);
    return false;
  }

  // ---- statements ----

  // Views into the line being read, which outlives its statement.
  struct tok {
    enum { word, number, string, punct } type;
    std::string_view text;
    char c;
  };
  std::vector<tok> toks_;

  std::vector<basic_token<nasm_word>> lexed_;

  void tokenize(std::string_view l) {
    if (!::telvo::scan::tokenize(
            nasm_rules, l.data(), l.size(), &lexed_,
            [](const char *, size_t, uint64_t) -> nasm_word * { return nullptr; },
            [](const std::vector<basic_token<nasm_word>> &) { return true; }))
      diag_.warn(fname(), line_,
                 "only the first " + std::to_string(max_line_tokens) + " tokens of this line read");
    toks_.clear();
    for (const auto &t : lexed_) {
      std::string_view text = l.substr(t.pos, t.len);
      if (t.type == tk::word && text[0] == '$' &&
          (text.size() == 1 || text[1] == '$' || (text[1] >= '0' && text[1] <= '9'))) {
        // "$" and "$$" are places; "$0F" is a number.
        if (text.size() == 1 || text[1] == '$')
          toks_.push_back({tok::punct, text.substr(0, 1), '$'});
        else
          toks_.push_back({tok::number, text, 0});
        continue;
      }
      auto type = t.type == tk::word     ? tok::word
                  : t.type == tk::number ? tok::number
                  : t.type == tk::string ? tok::string
                                         : tok::punct;
      toks_.push_back({type, text, t.c});
    }
  }

  bool is_word(size_t i) const { return i < toks_.size() && toks_[i].type == tok::word; }
  bool is_punct(size_t i, char c) const {
    return i < toks_.size() && toks_[i].type == tok::punct && toks_[i].c == c;
  }

  static std::string bare(std::string_view w) {
    return std::string((!w.empty() && w[0] == '$') ? w.substr(1) : w);
  }

  // Words that are never names in an operand. A mnemonic there is a name: no operand is an
  // instruction, and nasm takes "out:" and "loop:" for labels.
  bool reserved(std::string_view w) const {
    if (w.empty() || w[0] == '$')
      return false;
    std::string lw = lower(w);
    return registers().count(lw) || operators().count(lw) || data_words().count(lw) ||
           lw == "times" || lw == "equ" || lw.rfind("__", 0) == 0;
  }

  // The full name of a label as written: ".x" belongs to the last non-local label.
  std::string full_name(std::string_view w) {
    std::string b = bare(w);
    if (b.size() > 1 && b[0] == '.' && b[1] != '.') {
      if (!base_.empty())
        return base_ + b;
      orphans_.insert(b);
    }
    return b;
  }
  // Local labels before the first non-local one: nasm gives them the owner that its last
  // pass ended with, the module's last non-local label.
  std::set<std::string> orphans_;

  // If ".retry" stood before any label and the module's last one is "main", its definition and
  // references are renamed to "main.retry". Only the output is rewritten; syms_ keeps the short
  // name. It has to wait for the end of the scan, when base_ has its final value.
  void adopt_orphans() {
    if (orphans_.empty() || base_.empty())
      return;
    std::map<uint32_t, uint32_t> to;
    for (const auto &o : orphans_) {
      auto it = names_.ids.find(o);
      if (it != names_.ids.end())
        to[it->second] = names_.get(base_ + o);
    }
    for (auto &d : out_->defs)
      if (to.count(d.name))
        d.name = to[d.name];
    for (auto &r : out_->refs)
      if (to.count(r.name))
        r.name = to[r.name];
  }

  // Names such as "..start" belong to NASM itself. They get neither definitions nor references,
  // and they do not become the owner of the local labels after them.
  static bool special(const std::string &n) { return n.rfind("..", 0) == 0; }

  // Looking a name up here also creates it, and reserved() takes a mnemonic found in syms_ for a
  // symbol. Where the question is just whether a name exists, use syms_.find(). The returned
  // reference stays valid when more names are added, as std::map does not move its entries.
  sym &symbol(const std::string &name) {
    sym &s = syms_[name];
    if (!s.id)
      s.id = names_.get(name);
    return s;
  }

  uint32_t cur_seg() const { return section_ < 0 ? 0 : sections_[size_t(section_)].name; }

  place here() const {
    if (section_ < 0)
      return {-1, -1};
    return {section_, int32_t(sections_[size_t(section_)].labels.size()) - 1};
  }

  // The shared rules write the lists; each entry they add gets its place among the
  // labels, which gives it its PROC once every CALL target is known.
  void reference(const std::string &name, bool call = false) {
    if (name.empty() || special(name))
      return;
    sym &s = symbol(name);
    if (call)
      s.called = true;
    size_t before = out_->refs.size();
    sink_.reference(s, name, file_, line_, cur_seg(), 0);
    if (out_->refs.size() != before)
      ref_places_.push_back(here());
  }

  // True when the name became a definition (the last of out_->defs).
  bool define(const std::string &name, char k, bool absolute_equ = false, uint32_t seg = 0,
              bool use_seg = true) {
    if (name.empty() || special(name))
      return false;
    sym &s = symbol(name);
    size_t before = out_->refs.size();
    char sc = k == kind::common ? scope::absolute : scope::module;
    if (!sink_.define(s, name, k, file_, line_, use_seg ? cur_seg() : seg, 0, sc, cur_seg(),
                      0)) {
      if (out_->refs.size() != before)
        ref_places_.push_back(here());
      return false;
    }
    s.absolute = absolute_equ;
    def_places_.push_back(here());
    return true;
  }

  // A section is a segment of the whole program, at no address of its own.
  void define_section(const std::string &name) {
    if (!define(name, kind::segment))
      return;
    out_->defs.back().segment = 0;
    out_->defs.back().scope = scope::absolute;
  }

  void define_macro_name(const std::string &nm) {
    // A %define'd name that stands for a value is an equate of the preprocessor.
    sym &s = symbol(nm);
    if (s.def >= 0)
      return;
    sink_.define(s, nm, kind::equate, file_, line_, 0, 0, scope::module, 0, 0);
    s.absolute = true;
    def_places_.push_back({-1, -1});
  }

  bool code_section(std::string_view name, size_t attrs_from) const {
    for (size_t i = attrs_from; i < toks_.size(); i++)
      if (is_word(i)) {
        std::string a = lower(toks_[i].text);
        if (a == "exec" || a == "code")
          return true;
        if (a == "noexec" || a == "nobits" || a == "data" || a == "bss")
          return false;
      }
    std::string n = lower(name);
    if (n.find("text") != std::string::npos || n.find("code") != std::string::npos ||
        n == ".init" || n == ".fini")
      return true;
    if (n.find("data") != std::string::npos || n.find("bss") != std::string::npos ||
        n.find("const") != std::string::npos || n.find("stack") != std::string::npos ||
        n.find("rdata") != std::string::npos)
      return false;
    return true;
  }

  // A section is defined where the source names it first; one that a macro's expansion
  // enters before that (endstruc's return to the current section) is only entered.
  void set_section(std::string_view name_text, size_t attrs_from, bool implicit = false) {
    std::string name(name_text);
    uint32_t id = names_.get(name);
    bool shown = !implicit && written(name);
    size_t i = 0;
    while (i < sections_.size() && sections_[i].name != id)
      i++;
    if (i == sections_.size())
      sections_.push_back({id, code_section(name, attrs_from), {}});
    section_ = int32_t(i);
    sym &s = symbol(name);
    if (s.def >= 0) {
      if (shown)
        reference(name);
      return;
    }
    if (!shown && preprocessed_)
      return;
    define_section(name);
  }

  void ensure_section() {
    if (section_ < 0 && !absolute_)
      set_section(".text", toks_.size(), true);
    // Code before any section directive lies in the default section, defined there.
    sym &s = symbol(".text");
    if (section_ >= 0 && sections_[size_t(section_)].name == s.id && s.def < 0) {
      define_section(".text");
    }
  }
  bool absolute_ = false;
  int32_t struc_saved_ = -2; // the section before struc (-2: absolute)
  bool preprocessed_ = false;

  // A label definition at a non-local name: kind by what follows and where it stands.
  void label(std::string_view w, char k) {
    std::string name = full_name(w);
    bool local = bare(w).size() > 1 && bare(w)[0] == '.';
    if (!local && !special(name))
      base_ = name;
    if (absolute_) {
      // In a structure, its first label is the structure and the others its fields
      // (".x" or plain names alike).
      bool first = in_struc_ && !local && !struc_named_;
      if (in_struc_ && !local)
        struc_named_ = true;
      define(name, in_struc_ ? (first ? kind::structure : kind::field) : kind::variable, true,
             0, false);
      return;
    }
    ensure_section();
    bool code = section_ >= 0 && sections_[size_t(section_)].code;
    if (!code && k == kind::label)
      k = kind::variable;
    define(name, k);
    if (code && !local && !special(name))
      sections_[size_t(section_)].labels.push_back(symbol(name).id);
    if (code && !local && !special(name) && !def_places_.empty())
      def_places_.back() = here(); // a PROC's own line lies in its own range
  }

  void refs_from(size_t i, bool call = false) {
    for (; i < toks_.size(); i++) {
      if (toks_[i].type != tok::word)
        continue;
      std::string_view w = toks_[i].text;
      if (reserved(w))
        continue;
      if (!written(w)) {
        // Brought in by a macro's body, not by the line: no reference here, but a CALL
        // still makes its target a PROC.
        if (call)
          symbol(full_name(w)).called = true;
        continue;
      }
      reference(full_name(w), call);
    }
  }

  // Whether the word stands in the source line itself (always true for raw sources). The
  // line's words are gathered once, so a line of many names costs time in proportion.
  bool written(std::string_view w) {
    if (!preprocessed_ || expanded_)
      return true;
    if (!w.empty() && w[0] == '$')
      w.remove_prefix(1);
    if (raw_words_of_.data() != raw_.data() || raw_words_of_.size() != raw_.size()) {
      raw_words_of_ = raw_;
      raw_words_.clear();
      // A name the preprocessor builds on the line itself (isr%+i in a %rep, %[x], a
      // macro's %1) is the line's own: the assembler sees it there.
      raw_builds_ = false;
      for (size_t k = 0; k + 1 < raw_.size() && raw_[k] != ';'; k++)
        if (raw_[k] == '%' && std::strchr("+[{$!0123456789", raw_[k + 1]))
          raw_builds_ = true;
      size_t i = 0, n = raw_.size();
      while (i < n) {
        if (!id_char(uint8_t(raw_[i]))) {
          i++;
          continue;
        }
        size_t b = i;
        while (i < n && id_char(uint8_t(raw_[i])))
          i++;
        raw_words_.insert(raw_.substr(b, i - b));
      }
    }
    return raw_builds_ || raw_words_.count(w) > 0;
  }
  bool raw_builds_ = false;
  std::string_view raw_, raw_words_of_;
  bool expanded_ = false; // the line comes from a user macro's body
  std::unordered_set<std::string_view> raw_words_;

  void statement(std::string_view l, std::string_view raw) {
    raw_ = raw;
    tokenize(l);
    // Strip the brackets of "[section .data]" and the like.
    if (!toks_.empty() && toks_[0].type == tok::punct && toks_[0].c == '[' && is_word(1)) {
      std::string d = lower(toks_[1].text);
      if (d == "section" || d == "segment" || d == "bits" || d == "org" || d == "global" ||
          d == "extern" || d == "common" || d == "absolute" || d == "cpu" || d == "default" ||
          d == "map" || d == "warning" || d == "list" || d == "static" || d == "sectalign" ||
          d == "use16" || d == "use32" || d == "float" || d == "group" ||
          quiet_directives().count(d)) {
        toks_.erase(toks_.begin());
        if (!toks_.empty() && toks_.back().type == tok::punct && toks_.back().c == ']')
          toks_.pop_back();
      }
    }
    if (toks_.empty())
      return;
    size_t i = 0;
    if (is_word(0) && is_punct(1, ':') && is_word(2) && lower(toks_[2].text) == "equ") {
      equate(toks_[0].text, 3); // "name: equ value"
      return;
    }
    if (is_word(0) && is_punct(1, ':')) {
      std::string next = is_word(2) ? lower(toks_[2].text) : std::string();
      bool data = data_words().count(next) || next == "times" || next == "istruc";
      label(toks_[0].text, data ? kind::variable : kind::label);
      i = 2;
      if (i >= toks_.size())
        return;
    }
    if (!is_word(i)) {
      diag_.skip(fname(), line_, "syntax", "cannot read this line; skipped");
      return;
    }
    std::string w(toks_[i].text);
    std::string lw = lower(w);
    // A segment override written as a prefix ("cs lodsb", "es rep movsb") is no label.
    while (is_segment_register(lw) && is_word(i + 1)) {
      i++;
      w = std::string(toks_[i].text);
      lw = lower(w);
    }
    // "name equ", "name db", "name resb", "name times", "name instruction"
    if (i == 0 && is_word(1) && !is_directive(lw) && !mnemonics().count(lw)) {
      std::string w2 = lower(toks_[1].text);
      if (w2 == "equ") {
        equate(w, 2);
        return;
      }
      if (data_words().count(w2) || w2 == "times" || mnemonics().count(w2) ||
          w2 == "istruc") {
        label(w, data_words().count(w2) || w2 == "times" || w2 == "istruc" ? kind::variable
                                                                           : kind::label);
        i = 1;
        w = std::string(toks_[1].text);
        lw = w2;
      }
    }
    if (lw == "equ") {
      diag_.skip(fname(), line_, "equ", "equ without a name; skipped");
      return;
    }
    if (data_words().count(lw)) {
      if (i == 0 && !absolute_)
        ensure_section();
      refs_from(i + 1);
      return;
    }
    if (mnemonics().count(lw)) {
      if (!absolute_)
        ensure_section();
      size_t k = i;
      // prefixes before the instruction
      while (is_word(k) && (lw == "rep" || lw == "repe" || lw == "repz" || lw == "repne" ||
                            lw == "repnz" || lw == "lock" || lw == "o16" || lw == "o32" ||
                            lw == "a16" || lw == "a32" || lw == "o64" || lw == "a64" || lw == "xacquire" ||
                            lw == "xrelease" || lw == "bnd" || is_segment_register(lw)) &&
             is_word(k + 1)) {
        k++;
        lw = lower(toks_[k].text);
      }
      refs_from(k + 1, lw == "call");
      return;
    }
    if (directive(lw, i, raw))
      return;
    if (i == 0 && toks_.size() == 1) {
      if (multi_macros_.count(w))
        return;
      label(w, kind::label); // a label alone on its line, without a colon
      return;
    }
    if (multi_macros_.count(w) || !opt_.use_nasm) {
      refs_from(i + 1);
      return;
    }
    diag_.note(fname(), line_, w,
               w + ": not an instruction or directive; its operands are taken as references");
    refs_from(i + 1);
  }

  static bool is_segment_register(const std::string &lw) {
    return lw.size() == 2 && lw[1] == 's' && std::strchr("cdefgs", lw[0]);
  }

  static bool is_directive(const std::string &lw) {
    return lw == "section" || lw == "segment" || lw == "global" || lw == "extern" ||
           lw == "common" || lw == "static" || lw == "struc" || lw == "endstruc" || lw == "group" ||
           lw == "absolute" || lw == "times" || ref_directives().count(lw) ||
           quiet_directives().count(lw) || data_words().count(lw);
  }

  void equate(std::string_view w, size_t from) {
    // Relocatable when it counts one label or $ more than it subtracts.
    int reloc = 0, sign = 1;
    uint32_t seg = 0;
    for (size_t k = from; k < toks_.size(); k++) {
      if (toks_[k].type == tok::punct && (toks_[k].c == '-' || toks_[k].c == '+')) {
        sign = toks_[k].c == '-' ? -1 : 1;
        continue;
      }
      if (toks_[k].type == tok::punct && toks_[k].c == '$') {
        reloc += sign;
        seg = cur_seg();
      } else if (toks_[k].type == tok::word && !reserved(toks_[k].text)) {
        auto it = syms_.find(full_name(toks_[k].text));
        if (it != syms_.end() &&
            (it->second.kind == kind::label || it->second.kind == kind::variable ||
             it->second.kind == kind::proc)) {
          reloc += sign;
          seg = it->second.seg;
        }
      } else if (toks_[k].type == tok::word && toks_[k].text == "$") {
        reloc += sign;
        seg = cur_seg();
      }
      sign = 1;
    }
    refs_from(from);
    std::string name = full_name(w);
    bool rel = reloc == 1 && !absolute_;
    if (in_struc_ && bare(w).size() > 1 && bare(w)[0] == '.')
      define(name, kind::field, true, 0, false);
    else
      define(name, kind::equate, !rel, rel ? seg : 0, false);
  }

  // Directives in first place; false when lw is none.
  bool directive(const std::string &lw, size_t i, std::string_view raw) {
    if (lw == "section" || lw == "segment") {
      if (is_word(i + 1)) {
        absolute_ = false;
        in_struc_ = false;
        set_section(toks_[i + 1].text, i + 2);
      }
      return true;
    }
    if (lw == "group") {
      // "group NAME seg...", of the obj format: the group, and its segments used.
      if (is_word(i + 1) && define(std::string(toks_[i + 1].text), kind::group)) {
        out_->defs.back().segment = 0;
        out_->defs.back().scope = scope::absolute;
      }
      for (size_t k = i + 2; k < toks_.size(); k++)
        if (is_word(k))
          reference(bare(toks_[k].text));
      return true;
    }
    if (lw == "absolute") {
      absolute_ = true;
      // "struc NAME" expands to "[absolute 0]" and "NAME:" on the struc line.
      in_struc_ = lower(first_word(raw)) == "struc";
      struc_named_ = false;
      if (!in_struc_)
        refs_from(i + 1);
      return true;
    }
    if (lw == "struc") {
      if (is_word(i + 1)) {
        struc_saved_ = absolute_ ? -2 : section_;
        absolute_ = true;
        in_struc_ = true;
        struc_named_ = false;
        struc_name_ = std::string(toks_[i + 1].text);
        label(struc_name_, kind::structure);
      }
      return true;
    }
    if (lw == "endstruc") {
      if (!struc_name_.empty()) {
        define(struc_name_ + "_size", kind::equate, true, 0, false);
        struc_name_.clear();
      }
      in_struc_ = false;
      if (struc_saved_ != -2) {
        absolute_ = false;
        section_ = struc_saved_;
      }
      return true;
    }
    if (lw == "global" || lw == "extern" || lw == "static") {
      bool expect = true;
      for (size_t k = i + 1; k < toks_.size(); k++) {
        if (is_punct(k, ',')) {
          expect = true;
          continue;
        }
        if (!is_word(k) || !expect)
          continue;
        std::string name = bare(toks_[k].text);
        if (lw == "global")
          symbol(name).is_global = true;
        reference(name);
        expect = false;
      }
      return true;
    }
    if (lw == "common") {
      if (is_word(i + 1)) {
        bool was_abs = absolute_;
        absolute_ = false;
        define(bare(toks_[i + 1].text), kind::common, true, 0, false);
        absolute_ = was_abs;
      }
      return true;
    }
    if (lw == "times") {
      // "times N instruction": the count, then the statement it repeats.
      size_t k = i + 1;
      while (k < toks_.size() && !(is_word(k) && (data_words().count(lower(toks_[k].text)) ||
                                                  mnemonics().count(lower(toks_[k].text)))))
        k++;
      refs_from_range(i + 1, k);
      if (k < toks_.size())
        refs_from(k + 1, lower(toks_[k].text) == "call");
      return true;
    }
    if (ref_directives().count(lw)) {
      refs_from(i + 1);
      return true;
    }
    if (quiet_directives().count(lw))
      return true;
    return false;
  }

  void refs_from_range(size_t b, size_t e) {
    for (size_t k = b; k < e && k < toks_.size(); k++)
      if (toks_[k].type == tok::word && !reserved(toks_[k].text) && written(toks_[k].text))
        reference(full_name(toks_[k].text));
  }

  // ---- the end of the module ----

  // Names that the source line shows but its expansion does not (the type of an istruc,
  // the arguments of a macro whose body drops them): references all the same, once every
  // definition is known. Local names are left out, as their owner is not known here.
  struct hidden_line {
    uint32_t file, line;
    std::string_view raw;
    uint32_t seg;
    place at;
    size_t before; // where its references go among the others
  };
  std::set<std::pair<uint32_t, uint32_t>> seen_lines_;
  std::vector<hidden_line> hidden_;

  // A section, segment, bits or cpu line: what follows its name are attributes (a class,
  // an alignment, a processor), never names, whatever they spell ("class=CODE", "class=ID").
  static bool attribute_line(std::string_view raw) {
    size_t i = 0;
    while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '['))
      i++;
    size_t b = i;
    while (i < raw.size() && std::isalnum(static_cast<unsigned char>(raw[i])))
      i++;
    std::string w = lower(raw.substr(b, i - b));
    return w == "section" || w == "segment" || w == "bits" || w == "cpu" || w == "default" ||
           w == "sectalign" || w == "use16" || w == "use32";
  }

  // Searches the queued raw lines for names that have a definition but no reference on that line
  // yet. Strings, comments, numbers, macro parameters and local names are passed over, and so is a
  // name on the line that defines it.
  void add_hidden_refs() {
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> have;
    for (const auto &r : out_->refs)
      have.insert({r.name, r.file, r.line});
    std::vector<std::pair<size_t, std::pair<scan::reference, place>>> extra;
    for (const hidden_line &h : hidden_) {
      std::string_view raw = h.raw;
      size_t i = 0, n = raw.size();
      while (i < n) {
        unsigned char c = raw[i];
        if (c == ';')
          break;
        if (c == '\'' || c == '"' || c == '`') {
          i = past_quoted(raw, i);
          continue;
        }
        if (c == '%' || c == '.' || (c >= '0' && c <= '9')) {
          while (i < n && (id_char(uint8_t(raw[i])) || raw[i] == '%'))
            i++;
          continue;
        }
        if (!id_start(c)) {
          i++;
          continue;
        }
        size_t b = i++;
        while (i < n && id_char(uint8_t(raw[i])))
          i++;
        std::string w(raw.substr(b, i - b));
        auto it = syms_.find(w);
        if (it == syms_.end() || it->second.def < 0)
          continue;
        std::string lw = lower(w);
        // The '$' is not part of the word here, so the character before it is checked to see
        // whether a reserved spelling was meant as a symbol.
        bool escaped = b > 0 && raw[b - 1] == '$';
        if (!escaped && (registers().count(lw) || mnemonics().count(lw) ||
                         operators().count(lw) || data_words().count(lw)))
          continue;
        const definition &d = out_->defs[size_t(it->second.def)];
        if (d.file == h.file && d.line == h.line)
          continue;
        if (!have.insert({it->second.id, h.file, h.line}).second)
          continue;
        extra.push_back({h.before, {{it->second.id, h.file, h.line, h.seg, 0}, h.at}});
      }
    }
    if (extra.empty())
      return;
    std::vector<scan::reference> refs;
    std::vector<place> places;
    size_t k = 0;
    // Merges both lists in source order. An entry with a position of 3 goes between refs[2] and
    // refs[3], and j runs up to the size itself so that entries behind the last reference are not
    // lost. A single pass is enough because the positions in extra never decrease. References and
    // places move together to stay parallel.
    for (size_t j = 0; j <= out_->refs.size(); j++) {
      while (k < extra.size() && extra[k].first == j) {
        refs.push_back(extra[k].second.first);
        places.push_back(extra[k].second.second);
        k++;
      }
      if (j < out_->refs.size()) {
        refs.push_back(out_->refs[j]);
        places.push_back(ref_places_[j]);
      }
    }
    out_->refs.swap(refs);
    ref_places_.swap(places);
  }

  // The order counts: renaming comes first, so that later steps see the final names, and the
  // hidden references come before the %define names get definitions, as macro_refs() has already
  // recorded their uses. PROCs are worked out after everything has been added, from the places
  // stored beside each entry.
  void finish() {
    adopt_orphans();
    if (preprocessed_)
      add_hidden_refs();
    // %define'd names used as symbols, defined where the %define stands.
    if (preprocessed_)
      define_single_macros();
    // Scopes.
    for (auto &[name, s] : syms_) {
      if (s.def < 0 || !s.is_global)
        continue;
      definition &d = out_->defs[size_t(s.def)];
      if (d.kind == kind::segment)
        continue;
      // A global equate that is a plain number has no address to relocate, so it is absolute; one
      // that stands for an address is global like a label.
      d.scope = (d.kind == kind::equate && s.absolute) ? scope::absolute : scope::global;
    }
    // PROCs: the non-local code labels that are called or global.
    std::vector<std::vector<uint32_t>> proc_at(sections_.size());
    for (size_t si = 0; si < sections_.size(); si++) {
      uint32_t cur = 0;
      for (uint32_t id : sections_[si].labels) {
        const sym &s = syms_[out_->names[id]];
        if (s.called || s.is_global)
          cur = id;
        proc_at[si].push_back(cur);
      }
    }
    auto proc_of = [&](const place &p) -> uint32_t {
      if (p.section < 0 || p.label < 0)
        return 0;
      return proc_at[size_t(p.section)][size_t(p.label)];
    };
    for (size_t k = 0; k < out_->defs.size(); k++) {
      definition &d = out_->defs[k];
      uint32_t pr = proc_of(def_places_[k]);
      // A label whose PROC is itself is the start of that PROC; it changes kind and is not listed
      // as lying inside itself. Other definitions get the PROC around them, or 0.
      if (pr == d.name && d.kind == kind::label) {
        d.kind = kind::proc;
        d.proc = 0;
      } else {
        d.proc = pr;
      }
    }
    for (size_t k = 0; k < out_->refs.size(); k++)
      out_->refs[k].proc = proc_of(ref_places_[k]);
  }

  // With nasm -E the %define'd names are gone from the text, but the raw line that a
  // stream line came from still shows them.
  void macro_refs(std::string_view raw) {
    size_t i = 0, n = raw.size();
    while (i < n) {
      unsigned char c = raw[i];
      if (c == ';')
        break;
      if (c == '\'' || c == '"' || c == '`') {
        i = past_quoted(raw, i);
        continue;
      }
      if (id_start(c) || c == '%') {
        size_t b = i++;
        while (i < n && id_char(uint8_t(raw[i])))
          i++;
        if (c == '%')
          continue;
        auto it = single_macros_.find(std::string(raw.substr(b, i - b)));
        if (it != single_macros_.end() &&
            !(it->second.first == file_ && it->second.second == line_))
          reference(it->first);
        continue;
      }
      i++;
    }
  }

  void define_single_macros() {
    // Counts of emitted lines up to each line, for branch_live.
    for (auto &[name, r] : raws_)
      for (size_t k = 1; k < r.emitted.size(); k++)
        r.emitted[k] += r.emitted[k - 1];
    for (const define_line &d : define_lines_) {
      sym &s = symbol(d.name);
      if (s.def >= 0 || !branch_live(*d.file, d.file->branch_of[d.line]))
        continue;
      sink_.define(s, d.name, kind::equate, d.file_id, d.line, 0, 0, scope::module, 0, 0);
      s.absolute = true;
      def_places_.push_back({-1, -1});
    }
  }
};

} // namespace

void scan_nasm(const std::string &path, const scan_options &opt, diagnostics &diag,
               xref_list *out) {
  // Each module gets a scanner of its own, because the symbols, sections and macro names it
  // gathers are valid for one module. Errors that end the scan leave as scan_error, and out may
  // then hold a partial result.
  nasm_scanner s(opt, diag, out);
  s.scan_module(path);
}

} // namespace telvo::scan
