// The source scanner: turns assembler sources into lists of definitions and references,
// which a writer turns into cross-reference text; and map listings into symbol files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace telvo::scan {

// Kind letters of a definition. Only 'P' and 'S' mean something to the reader; the others
// tell people what a symbol is.
namespace kind {
constexpr char segment = 'S';
constexpr char proc = 'P';
constexpr char label = 'L';
constexpr char variable = 'V';
constexpr char equate = 'E';
constexpr char structure = 'T';
constexpr char field = 'F';
constexpr char record = 'R';
constexpr char group = 'G';
constexpr char common = 'C';
} // namespace kind

// Scope letters.
namespace scope {
constexpr char module = 'M';   // local to its module
constexpr char global = 'G';   // public, in its home segment
constexpr char absolute = 'S'; // public without a home segment
} // namespace scope

// Names, segments and PROCs are indices into xref_list::names; 0 is "none".
struct definition {
  uint32_t name;
  uint32_t file; // index into xref_list::files
  uint32_t line;
  uint32_t segment;
  uint32_t proc;
  char kind;
  char scope;
};

struct reference {
  uint32_t name;
  uint32_t file;
  uint32_t line;
  uint32_t segment;
  uint32_t proc;
};

// What one module holds, in source order (an included file's lines where it is included).
// Every PROC is defined before a definition that names it as its home PROC.
struct xref_list {
  std::vector<std::string> names{std::string()};
  std::vector<std::string> files;
  std::vector<definition> defs;
  std::vector<reference> refs;
};

// Finds or adds names of an xref_list by their text (for scanners that need no more speed
// than a standard hash map gives).
struct name_index {
  xref_list *list;
  std::unordered_map<std::string, uint32_t> ids;
  explicit name_index(xref_list *l) : list(l) {}
  uint32_t get(std::string_view name);
};

// The cross-reference text of a module: definition lines, "%", reference lines, CR LF.
std::string xref_text(const xref_list &list);

// A field as the reader can split it: bytes outside 33..126 become '_', and an empty
// field becomes "%".
std::string field_text(std::string_view s);

enum class syntax { masm, nasm };

struct scan_options {
  std::vector<std::string> include_dirs;               // -I, in order
  std::vector<std::pair<std::string, std::string>> defines; // -D NAME[=VALUE]
  bool keep_case = false;                              // MASM names as written
  bool use_nasm = true;                                // run nasm -E when it is there
  std::string nasm_format;                             // -f for nasm -E; empty: guessed
};

// A source that cannot be read at all ("file: what"): no module comes of it. Anything
// else that goes wrong in a module is a warning, and the module keeps what was read.
struct scan_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What one module may read. Past a limit the rest is not read, with a warning, so that a
// hostile or broken tree costs bounded time and memory and still gives its module.
constexpr int max_include_depth = 32;                    // nested includes
constexpr size_t max_includes = 4096;                    // inclusions in one module
constexpr size_t max_include_bytes = size_t(256) << 20;  // included text read by one module
constexpr size_t max_file_bytes = size_t(1) << 30;       // one file (a pipe has no size)

// A source file loaded whole.
struct source_file {
  std::string path; // as it was found, for messages and the file fields
  std::string text;
};

// The warnings of a run, and the included files it has read (each is read once per run,
// however many modules include it). Every warning is "file:line: what" on stderr, or
// "file: what" when line is 0; with quiet only the counts are given at the end.
struct diagnostics {
  bool quiet = false;
  size_t warnings = 0; // every warning, skipped lines included
  size_t skipped = 0;  // lines not read
  bool nasm_notice_said = false;

  // Any problem of a module that is not a single line: a block left open at its end, an
  // include that cannot be read, a limit reached, nasm failing on it. Every one is shown.
  void warn(const std::string &file, uint32_t line, const std::string &what);
  // A line that was not read: shown and counted, every one.
  void skip(const std::string &file, uint32_t line, const std::string &what);
  void skip(const std::string &file, uint32_t line, std::string_view construct,
            const std::string &what) {
    (void)construct;
    skip(file, line, what);
  }
  // A line that was read all the same but is worth a word (an unknown word taken for a
  // macro): shown once per construct and file, not counted as skipped.
  void note(const std::string &file, uint32_t line, std::string_view construct,
            const std::string &what);

  // Starts a module's count of inclusions against the limits above.
  void begin_module();

  // While holding, a module's warnings are kept back instead of shown: a file found in a
  // folder may turn out to be part of another module, and its own scan then says nothing.
  struct held {
    struct message {
      std::string once; // key of a warning given once a run; empty: every time
      std::string file, what;
      uint32_t line;
      bool skipped;
    };
    std::vector<message> messages;
  };
  bool holding = false;
  held take();                 // what was held since the last take
  void release(const held &h); // shown and counted, as if never held

  // The file that `INCLUDE name` or `%include "name"` on includer's line means, read as
  // find_include finds it, at depth levels below the module's source. Null, with the
  // warning given, when it is missing, is not a regular file (a FIFO or a device would
  // block or never end), is too big, or a limit is reached.
  const source_file *include(const std::string &name, const std::string &includer,
                             uint32_t line, int depth, const std::vector<std::string> &dirs);

  // Folders an include that is neither beside its includer nor in an -I folder is looked
  // for in by its name, at any depth: DOS trees keep their include files in a folder that
  // only the makefile names (..\INC). The nearest match to the includer wins, with a
  // warning once a run; `wide` folders are read only when `trees` have no match.
  std::vector<std::string> trees, wide_trees;

private:
  struct tree_index {
    bool built = false;
    std::unordered_map<std::string, std::vector<std::string>> by_name; // lower-case base
  };
  std::string find_in_trees(const std::string &name, const std::string &includer);
  tree_index index_, wide_index_;
  held held_;
  void give(std::string once, const std::string &file, uint32_t line, const std::string &what,
            bool skipped_line);
  std::unordered_map<std::string, bool> said_; // file + '\n' + construct
  std::unordered_map<std::string, std::unique_ptr<source_file>> cache_; // by path found
  size_t includes_ = 0, include_bytes_ = 0;
  bool limit_said_ = false;
};

// Loads path whole; false, with errno set, when it cannot be read as a file. Only a
// regular file is read (ENODEV otherwise: a FIFO would wait for a writer and a device such
// as /dev/zero never ends, and opening one never waits), and none past max_file_bytes
// (EFBIG).
bool load_file(const std::string &path, std::string *text);

// Finds an included file: in the including file's folder, then in each -I folder. '\' is a
// folder separator and names are matched blind to case when no exact match exists, as a
// DOS tree copied onto Linux needs. Empty when nothing is found.
std::string find_include(const std::string &name, const std::string &includer,
                         const std::vector<std::string> &include_dirs);

// A path on disk matched blind to case, component by component, an exact match first.
// Empty when there is none.
std::string find_nocase(const std::string &path);

// Which syntax a source's text is written in.
syntax guess_syntax(std::string_view text);

// One module from its source file. Throws scan_error when the module cannot be scanned.
void scan_masm(const std::string &path, const scan_options &opt, diagnostics &diag,
               xref_list *out);
void scan_nasm(const std::string &path, const scan_options &opt, diagnostics &diag,
               xref_list *out);

// Map listings: name and address pairs, added to out in order. Throw scan_error when the
// listing cannot be read, or has a line of no known layout and diag is null; with diag,
// such a line is a warning and left out.
struct map_symbol {
  std::string name;
  uint32_t addr;
};
void read_map(const std::string &path, std::vector<map_symbol> *out,
              diagnostics *diag = nullptr);
std::string sym_text(const std::vector<map_symbol> &syms);

} // namespace telvo::scan
