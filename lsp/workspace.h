// The workspace's index: every module scanned, the names each defines and references, and
// the answers an editor asks for, in files, lines and byte columns (the server turns them
// into the protocol's positions).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lsp/project.h"
#include "scan/buffer.h"
#include "scan/scan.h"

namespace telvo::lsp {

// A place in a file: line from 0, bytes from the line's start.
struct span {
  uint32_t file = 0; // workspace file id
  uint32_t line = 0;
  uint32_t col = 0, end = 0;
};

struct module_state {
  std::string path;  // the source, absolute
  std::string name;  // MODULE as telvo-scan names it
  bool live = true;  // false once its source is gone
  bool failed = false; // the last scan failed: the state is the one before
  std::string why;     // of the failure
  scan::xref_list list;
  std::vector<uint32_t> file_of; // list.files[i] -> workspace file id
  // Names sorted, with their index in list.names (views into it: list.names never changes
  // once scanned, and moving the vector keeps its strings where they are).
  std::vector<std::pair<std::string_view, uint32_t>> ids;
  // By name index, the indices of its definitions and references: def_list[def_start[i] ..
  // def_start[i + 1]). One array each rather than a vector per name, which cost three
  // times the memory of the references themselves.
  std::vector<uint32_t> def_start, def_list, ref_start, ref_list;
  std::vector<scan::scan_warning> warnings;

  module_state() : def_start(1, 0), ref_start(1, 0) {}
  uint32_t id_of(std::string_view key) const; // 0: not a name of this module
  std::span<const uint32_t> defs_of(uint32_t id) const {
    return {def_list.data() + def_start[id], def_start[id + 1] - def_start[id]};
  }
  std::span<const uint32_t> refs_of(uint32_t id) const {
    return {ref_list.data() + ref_start[id], ref_start[id + 1] - ref_start[id]};
  }
};

// What a name at a place means: a module's own name (local) or the workspace's (global).
struct symbol {
  std::string name;
  bool local = false;
  uint32_t file = 0, line = 0; // local: its first definition, which tells it apart
};

struct occurrence {
  uint32_t module;
  bool def;
  uint32_t index; // into that module's defs or refs
  uint32_t file, line;
};

struct diagnostic {
  uint32_t line, col, end;
  int severity; // 1 error, 2 warning, 4 hint
  std::string message;
};

class workspace {
public:
  // Texts of the editor's open buffers by absolute path (null: read the file).
  std::function<const std::string *(const std::string &)> buffer_of;

  // Reads the project at root and scans all its modules on the worker threads.
  void open(const std::string &root);
  const std::string &root() const { return root_; }
  const project &proj() const { return project_; }
  bool inside(const std::string &path) const;

  // The file's id, made when new (path absolute, normalised).
  uint32_t file_id(const std::string &path);
  const std::string &file_path(uint32_t f) const { return files_[f]; }
  size_t file_count() const { return files_.size(); }
  // A file's current text: its buffer when open, else the file on disk (read once, kept
  // until forget_disk_text). Empty when unreadable.
  const std::string &text_of(uint32_t f);
  void forget_disk_text(uint32_t f);
  // The line's text, without its line end.
  std::string_view line_text(uint32_t f, uint32_t line);

  // The files whose text changed (saved, edited, changed on disk): the modules that read
  // them are scanned again at the next refresh(); a new source the project takes becomes
  // a module, a removed one is dropped.
  void changed(const std::string &path);
  void removed(const std::string &path);
  // Scans the modules marked; the files whose diagnostics may have changed are added to
  // touched.
  void refresh(std::unordered_set<uint32_t> *touched);
  bool stale() const { return !dirty_.empty(); }

  // The name at (file, line, col), and the span of its word; false when there is none.
  bool symbol_at(uint32_t f, uint32_t line, uint32_t col, symbol *s, span *word);
  std::vector<occurrence> occurrences(const symbol &s);
  // Spans of a name on an occurrence's line (where its text stands; none when a macro
  // made it).
  std::vector<span> spans_on_line(const std::string &name, uint32_t f, uint32_t line);
  // The file an INCLUDE or %include line at (f, line) names, if it is one and is found.
  bool include_target(uint32_t f, uint32_t line, std::string *path);

  std::string hover(const symbol &s);
  const scan::definition *first_definition(const symbol &s, uint32_t *module);

  struct outline_item {
    std::string name;
    char kind;
    span at; // the name's span
    uint32_t last_line; // of what it holds
    std::vector<outline_item> children;
  };
  std::vector<outline_item> outline(uint32_t f);

  struct found_symbol {
    std::string name;
    char kind;
    std::string container;
    span at;
  };
  std::vector<found_symbol> search(const std::string &query, size_t limit);

  // The PROCs that reference a PROC (incoming) or that it references (outgoing), each with
  // the spans of the references.
  struct call {
    symbol other;
    std::vector<span> at;
  };
  std::vector<call> incoming(const symbol &proc);
  std::vector<call> outgoing(const symbol &proc);

  std::vector<diagnostic> diagnostics(uint32_t f);
  // The files that have diagnostics to say or had some (to clear them).
  std::vector<uint32_t> files_with_diagnostics() const;
  const std::vector<uint32_t> &modules_of(uint32_t f) const;
  size_t module_count() const { return modules_.size(); }
  const module_state &module(uint32_t m) const { return modules_[m]; }
  size_t reference_count() const;
  size_t definition_count() const;
  const std::string *address_of(const std::string &name) const;

  static const char *kind_name(char kind);

private:
  std::string root_;
  project project_;
  std::vector<std::string> files_;
  std::unordered_map<std::string, uint32_t> file_ids_;
  std::unordered_map<uint32_t, std::string> disk_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> line_starts_; // of disk texts
  std::vector<module_state> modules_;
  std::unordered_map<std::string, uint32_t> module_of_source_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> modules_of_file_;
  std::unordered_map<std::string, std::vector<uint32_t>> mentions_; // name -> modules
  std::unordered_map<std::string, uint32_t> global_defs_;           // name -> count
  std::unordered_map<std::string, std::string> addresses_;          // upper-cased name
  std::unordered_set<uint32_t> dirty_;
  std::unordered_set<uint32_t> reported_; // files given diagnostics before
  std::vector<uint32_t> no_modules_;

  void scan_one(module_state &m, scan::diagnostics &diag);
  void index_module(uint32_t m);
  void unindex_module(uint32_t m);
  uint32_t add_module(const std::string &path);
  bool resolve(uint32_t m, const std::string &name, symbol *s) const;
  bool same(const symbol &a, const symbol &b) const {
    return a.name == b.name && a.local == b.local && (!a.local || (a.file == b.file && a.line == b.line));
  }
  std::string lookup_key(const module_state &m, std::string_view word) const;
};

std::string module_name_of(const std::string &path);

} // namespace telvo::lsp
