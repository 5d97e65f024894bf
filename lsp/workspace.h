// The workspace's index: every module scanned, the names each defines and references, and
// the answers an editor asks for, in files, lines and byte columns (the server turns them
// into the protocol's positions).
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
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

// A place in a file: line from 0, bytes from the line's start. ascii: the line is plain
// ASCII up to end, so its byte columns are the client's units too.
struct span {
  uint32_t file = 0; // workspace file id
  uint32_t line = 0;
  uint32_t col = 0, end = 0;
  bool ascii = false;
};

// The file, segment and PROC a definition or reference stands in (names by workspace id, 0
// for none). A module has few of them, so each entry names one by its index.
struct context {
  uint32_t file, segment, proc;
};

// How an occurrence's name stands on its line, found once when the module is scanned so
// that answers need not read the files again.
enum : uint8_t {
  at_search = 0, // more than once, or not plain ASCII: search the line's text
  at_one,        // once, at col, len bytes long, on a plain ASCII line
  at_none,       // not in the line's text (a macro made it)
};

// An entry's col: where its whole name stands, or one of these.
constexpr uint16_t col_search = 0xffff, col_none = 0xfffe;
// An entry's ctx when the module has more contexts than it holds: see far_*_ctx.
constexpr uint16_t ctx_far = 0xffff;

struct ref_entry {
  uint32_t line; // from 1, as the scanner gives it
  uint16_t ctx;
  uint16_t col;
};

struct def_entry {
  uint32_t line;
  uint16_t ctx;
  uint16_t col;
  char kind, scope;
};

struct module_state {
  std::string path;  // the source, absolute
  std::string name;  // MODULE as telvo-scan names it
  bool live = true;  // false once its source is gone
  bool failed = false; // the last scan failed: the state is the one before
  std::string why;     // of the failure
  std::vector<uint32_t> files; // every file it read, by workspace id, each once, ascending
  std::vector<uint32_t> file_gens; // by files: the file's generation when scanned
  std::vector<context> ctxs;
  // The names it defines or references, by workspace id, ascending; by a name's index
  // here, its definitions are defs[def_start[i] .. def_start[i + 1]) and its references
  // likewise, each in source order.
  std::vector<uint32_t> names;
  std::vector<uint32_t> def_start, ref_start;
  std::vector<def_entry> defs;
  std::vector<uint32_t> def_seq; // by entry, its place among the module's definitions
  std::vector<ref_entry> refs;
  // The contexts of entries whose ctx is ctx_far, by entry index, ascending.
  std::vector<std::pair<uint32_t, uint32_t>> far_def_ctx, far_ref_ctx;
  std::vector<scan::scan_warning> warnings;

  module_state() : def_start(1, 0), ref_start(1, 0) {}
  uint32_t def_ctx_id(uint32_t d) const { return ctx_id(defs[d].ctx, d, far_def_ctx); }
  uint32_t ref_ctx_id(uint32_t r) const { return ctx_id(refs[r].ctx, r, far_ref_ctx); }
  const context &def_ctx(uint32_t d) const { return ctxs[def_ctx_id(d)]; }
  const context &ref_ctx(uint32_t r) const { return ctxs[ref_ctx_id(r)]; }
  static uint32_t ctx_id(uint16_t c, uint32_t i, const std::vector<std::pair<uint32_t, uint32_t>> &far) {
    if (c != ctx_far)
      return c;
    auto it = std::lower_bound(far.begin(), far.end(), std::make_pair(i, uint32_t(0)));
    return it->second;
  }
  static constexpr uint32_t none = UINT32_MAX;
  uint32_t index_of(uint32_t id) const; // none: not a name of this module
  std::span<const def_entry> defs_of(uint32_t i) const {
    return {defs.data() + def_start[i], def_start[i + 1] - def_start[i]};
  }
  std::span<const ref_entry> refs_of(uint32_t i) const {
    return {refs.data() + ref_start[i], ref_start[i + 1] - ref_start[i]};
  }
};

// A definition as answers need it.
struct def_info {
  char kind, scope;
  uint32_t file, line; // workspace file id, line from 1
  uint32_t segment, proc; // names by workspace id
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
  uint32_t col, len;
  uint8_t how;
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
  // The spans of the name of an occurrence: from what the scan found where it could, else
  // from the line's text.
  std::vector<span> spans_of(const std::string &name, const occurrence &o);
  // Drops the texts of files read from disk for an answer (open buffers are the editor's).
  void release_texts();
  // The file an INCLUDE or %include line at (f, line) names, if it is one and is found.
  bool include_target(uint32_t f, uint32_t line, std::string *path);

  std::string hover(const symbol &s);
  bool first_definition(const symbol &s, uint32_t *module, def_info *d);
  const std::string &name_text(uint32_t id) const { return names_[id]; }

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
  std::vector<uint32_t> gens_; // by file: bumped at each change of its text
  std::unordered_map<std::string, uint32_t> file_ids_;
  std::unordered_map<uint32_t, std::string> disk_;
  // Every name of the workspace once (id 0: none); a deque, so that views stay put.
  std::deque<std::string> names_{std::string()};
  std::unordered_map<std::string_view, uint32_t> name_ids_;
  std::unique_ptr<std::shared_mutex> intern_ = std::make_unique<std::shared_mutex>(); // names and file ids, taken by the scans on the worker threads
  std::unordered_map<uint32_t, std::vector<uint32_t>> line_starts_; // of disk texts
  std::vector<module_state> modules_;
  std::unordered_map<std::string, uint32_t> module_of_source_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> modules_of_file_;
  std::vector<std::vector<uint32_t>> mentions_; // name id -> modules
  std::vector<uint32_t> global_defs_;            // name id -> count
  std::unordered_map<std::string, std::string> addresses_;          // upper-cased name
  std::unordered_set<uint32_t> dirty_;
  std::unordered_set<uint32_t> reported_; // files given diagnostics before
  std::vector<uint32_t> no_modules_;

  void scan_one(module_state &m, scan::diagnostics &diag);
  void compact(module_state &m, const scan::xref_list &list);
  bool reads_edited_buffer(const module_state &m); // on a worker thread
  uint32_t intern(std::string_view name); // under intern_
  uint32_t name_id(std::string_view name) const; // 0: none
  occurrence occurrence_of(uint32_t k, bool def, uint32_t index) const;
  def_info info_of(const module_state &m, uint32_t d) const {
    const context &c = m.def_ctx(d);
    return {m.defs[d].kind, m.defs[d].scope, c.file, m.defs[d].line, c.segment, c.proc};
  }
  void index_module(uint32_t m);
  void unindex_module(uint32_t m);
  void unindex_modules(const std::vector<uint32_t> &ms);
  uint32_t add_module(const std::string &path);
  void name_modules();
  bool resolve(uint32_t m, const std::string &name, symbol *s) const;
  bool same(const symbol &a, const symbol &b) const {
    return a.name == b.name && a.local == b.local && (!a.local || (a.file == b.file && a.line == b.line));
  }
  std::string lookup_key(const module_state &m, std::string_view word) const;
  bool has(const module_state &m, std::string_view name) const {
    uint32_t id = name_id(name);
    return id && m.index_of(id) != module_state::none;
  }
  bool global(uint32_t id) const { return id < global_defs_.size() && global_defs_[id]; }
};


} // namespace telvo::lsp
