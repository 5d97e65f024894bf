// The source scanner: turns assembler sources into lists of definitions and references,
// which a writer turns into cross-reference text; and map listings into symbol files.
#pragma once

#include <cstddef>
#include <cstdint>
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
};

// A module that cannot be scanned: "file:line: what".
struct scan_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Warnings of a run: one per distinct construct and file, and a count of skipped lines.
struct diagnostics {
  size_t skipped = 0;
  std::unordered_map<std::string, bool> said; // file + '\n' + construct
  bool nasm_notice_said = false;
  // Counts a skipped line, and warns "file:line: what" the first time the construct is
  // met in that file.
  void skip(const std::string &file, uint32_t line, std::string_view construct,
            const std::string &what);
  // Warns as skip does, for a line that was read all the same; nothing is counted.
  void note(const std::string &file, uint32_t line, std::string_view construct,
            const std::string &what);
};

// A source file loaded whole.
struct source_file {
  std::string path; // as it was found, for messages and the file fields
  std::string text;
};

// Loads path whole; false when it cannot be read as a file.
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
// listing cannot be read.
struct map_symbol {
  std::string name;
  uint32_t addr;
};
void read_map(const std::string &path, std::vector<map_symbol> *out);
std::string sym_text(const std::vector<map_symbol> &syms);

} // namespace telvo::scan
