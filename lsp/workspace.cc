// The workspace's index: modules scanned on the worker threads at start and one by one
// after edits, the names that tie them together, and the questions an editor asks.

#include "lsp/workspace.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "base/executor.h"
#include "scan/module_names.h"

namespace telvo::lsp {

namespace fs = std::filesystem;

static std::string upper(std::string_view s) {
  std::string u(s);
  for (char &c : u)
    c = char(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

static std::string lower(std::string_view s) {
  std::string u(s);
  for (char &c : u)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  return u;
}

static bool word_char(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '@' || c == '$' || c == '?';
}

// A macro's LOCAL name (??0000): made afresh at each call, never written by anyone, so not
// listed among the symbols (its definitions and references are still answered).
static bool macro_local(std::string_view name) { return name.size() > 2 && name[0] == '?' && name[1] == '?'; }

static std::string normal(const std::string &p) { return fs::path(p).lexically_normal().string(); }


const char *workspace::kind_name(char kind) {
  switch (kind) {
  case scan::kind::segment: return "segment";
  case scan::kind::proc: return "PROC";
  case scan::kind::label: return "label";
  case scan::kind::variable: return "variable";
  case scan::kind::equate: return "equate";
  case scan::kind::structure: return "structure";
  case scan::kind::field: return "field";
  case scan::kind::record: return "record";
  case scan::kind::group: return "group";
  case scan::kind::common: return "constant";
  default: return "name";
  }
}

static const char *scope_name(char scope) {
  switch (scope) {
  case scan::scope::global: return "public";
  case scan::scope::absolute: return "public, absolute";
  default: return "local to its module";
  }
}

bool workspace::inside(const std::string &path) const {
  fs::path rel = fs::path(path).lexically_relative(root_);
  std::string r = rel.string();
  return !r.empty() && r.rfind("..", 0) != 0;
}

uint32_t workspace::file_id(const std::string &path) {
  auto it = file_ids_.find(path);
  if (it != file_ids_.end())
    return it->second;
  uint32_t f = uint32_t(files_.size());
  files_.push_back(path);
  gens_.push_back(0);
  file_ids_.emplace(path, f);
  return f;
}

const std::string &workspace::text_of(uint32_t f) {
  if (buffer_of)
    if (const std::string *t = buffer_of(files_[f]))
      return *t;
  auto it = disk_.find(f);
  if (it == disk_.end()) {
    std::string t;
    if (!scan::load_file(files_[f], &t))
      t.clear();
    it = disk_.emplace(f, std::move(t)).first;
  }
  return it->second;
}

void workspace::forget_disk_text(uint32_t f) {
  gens_[f]++;
  disk_.erase(f);
  line_starts_.erase(f);
}

std::string_view workspace::line_text(uint32_t f, uint32_t line) {
  const std::string &t = text_of(f);
  auto it = line_starts_.find(f);
  if (it == line_starts_.end()) {
    std::vector<uint32_t> starts{0};
    for (size_t i = 0; i < t.size(); i++)
      if (t[i] == '\n')
        starts.push_back(uint32_t(i + 1));
    it = line_starts_.emplace(f, std::move(starts)).first;
  }
  const auto &s = it->second;
  if (line >= s.size() || s[line] > t.size())
    return std::string_view();
  size_t b = s[line], e = line + 1 < s.size() ? s[line + 1] : t.size();
  e = std::min(e, t.size());
  while (e > b && (t[e - 1] == '\n' || t[e - 1] == '\r'))
    e--;
  return std::string_view(t).substr(b, e - b);
}

uint32_t workspace::name_id(std::string_view name) const {
  auto it = name_ids_.find(name);
  return it == name_ids_.end() ? 0 : it->second;
}

uint32_t workspace::intern(std::string_view name) {
  auto it = name_ids_.find(name);
  if (it != name_ids_.end())
    return it->second;
  uint32_t id = uint32_t(names_.size());
  names_.emplace_back(name);
  name_ids_.emplace(names_.back(), id);
  return id;
}

// The spans of name in a line's text outside its comment and its strings (quotes are
// followed, so a ';' in a string starts no comment), whole words only.
// Every module's every name is looked for once per scan: a table, not a call per byte.
static const std::array<unsigned char, 256> up = [] {
  std::array<unsigned char, 256> a{};
  for (int c = 0; c < 256; c++)
    a[size_t(c)] = static_cast<unsigned char>(std::toupper(c));
  return a;
}();

// The words of a line outside its strings and comment, as find_spans sees them: a name
// of word bytes only stands where one of them is the name.
static void line_words(std::string_view t, std::vector<std::pair<uint32_t, uint32_t>> *words) {
  words->clear();
  char quote = 0;
  for (size_t i = 0; i < t.size();) {
    char c = t[i];
    if (quote) {
      if (c == quote)
        quote = 0;
      i++;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      i++;
    } else if (c == ';') {
      break;
    } else if (word_char(c)) {
      size_t j = i;
      while (j < t.size() && word_char(t[j]))
        j++;
      words->emplace_back(uint32_t(i), uint32_t(j));
      i = j;
    } else {
      i++;
    }
  }
}

static void find_spans(std::string_view t, std::string_view name, bool fold, uint32_t f, uint32_t line,
                       std::vector<span> *out) {
  // Most lines have no string: the mask of quoted bytes is made only for those that do.
  size_t stop = t.size();
  char quote = 0;
  std::vector<char> quoted;
  for (size_t i = 0; i < t.size(); i++) {
    char c = t[i];
    if (quote) {
      quoted[i] = 1;
      if (c == quote)
        quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      if (quoted.empty())
        quoted.assign(t.size(), 0);
      quoted[i] = 1;
    } else if (c == ';') {
      stop = i;
      break;
    }
  }
  auto key = [&](char c) { return fold ? up[static_cast<unsigned char>(c)] : static_cast<unsigned char>(c); };
  auto find_all = [&](std::string_view n) {
    if (n.empty())
      return;
    unsigned char first = key(n[0]);
    for (size_t i = 0; i + n.size() <= stop; i++) {
      if (key(t[i]) != first || (i > 0 && word_char(t[i - 1])) || (!quoted.empty() && quoted[i]))
        continue;
      bool match = true;
      for (size_t j = 1; j < n.size() && match; j++)
        match = key(t[i + j]) == key(n[j]);
      if (!match)
        continue;
      bool left = i == 0 || !word_char(t[i - 1]);
      bool right = i + n.size() >= t.size() || !word_char(t[i + n.size()]);
      if (n[0] == '.' && i > 0 && word_char(t[i - 1]))
        left = false;
      if (left && right) {
        out->push_back({f, line, uint32_t(i), uint32_t(i + n.size())});
        i += n.size() - 1;
      }
    }
  };
  find_all(name);
  size_t dot = name.find('.', 1);
  if (out->empty() && dot != std::string::npos)
    find_all(name.substr(dot));
}

static bool fold_case(const project &p, std::string_view name) {
  return !p.options.keep_case && upper(name) == name;
}

void workspace::scan_one(module_state &m, scan::diagnostics &diag) {
  scan::xref_list list;
  std::vector<scan::scan_warning> warnings;
  std::string why;
  scan::scan_options opt = project_.options;
  // nasm -E expands the macros that make names, as telvo-scan has it; but nasm reads the
  // files, not the editor's buffers, so a module that reads an edited buffer is read as
  // it is until the buffer is saved.
  opt.use_nasm = opt.use_nasm && !reads_edited_buffer(m);
  bool ok = false;
  try {
    ok = scan::scan_text(m.path, opt, project_.forced ? &project_.forced_syntax : nullptr,
                         buffer_of, diag, &list, &warnings, &why);
  } catch (const std::exception &e) {
    why = m.path + ": " + e.what();
  }
  if (!ok) {
    m.failed = true;
    m.why = why;
    return;
  }
  m.failed = false;
  m.why.clear();
  m.warnings = std::move(warnings);
  compact(m, list);
}

bool workspace::reads_edited_buffer(const module_state &m) {
  if (!buffer_of)
    return false;
  std::vector<std::string> paths{m.path};
  {
    std::shared_lock<std::shared_mutex> lock(*intern_);
    for (uint32_t f : m.files)
      paths.push_back(files_[f]);
  }
  for (const auto &p : paths)
    if (const std::string *b = buffer_of(p)) {
      std::string disk;
      if (!scan::load_file(p, &disk) || disk != *b)
        return true;
    }
  return false;
}

// The scanner's lists made into the index's form: names by workspace id, each entry
// naming its context, with where its name stands on its line.
void workspace::compact(module_state &m, const scan::xref_list &list) {
  // Names and files are looked up under a shared lock, so that the scans on the worker
  // threads do not wait on each other; only the new ones are added under the lock alone.
  std::vector<uint32_t> gid(list.names.size(), 0);
  std::vector<std::string> paths(list.files.size());
  for (size_t i = 0; i < list.files.size(); i++)
    paths[i] = normal(list.files[i]);
  std::vector<uint32_t> file_of(list.files.size(), UINT32_MAX);
  bool missing = false;
  {
    std::shared_lock<std::shared_mutex> lock(*intern_);
    for (size_t i = 1; i < list.names.size(); i++) {
      auto it = name_ids_.find(list.names[i]);
      if (it != name_ids_.end())
        gid[i] = it->second;
      else
        missing = true;
    }
    for (size_t i = 0; i < paths.size(); i++) {
      auto it = file_ids_.find(paths[i]);
      if (it != file_ids_.end())
        file_of[i] = it->second;
      else
        missing = true;
    }
  }
  if (missing) {
    std::unique_lock<std::shared_mutex> lock(*intern_);
    for (size_t i = 1; i < list.names.size(); i++)
      if (!gid[i])
        gid[i] = intern(list.names[i]);
    for (size_t i = 0; i < paths.size(); i++)
      if (file_of[i] == UINT32_MAX)
        file_of[i] = file_id(paths[i]);
  }
  m.files = file_of;
  std::sort(m.files.begin(), m.files.end());
  m.files.erase(std::unique(m.files.begin(), m.files.end()), m.files.end());
  m.files.shrink_to_fit();
  m.file_gens.clear();
  {
    std::shared_lock<std::shared_mutex> lock(*intern_);
    for (uint32_t f : m.files)
      m.file_gens.push_back(gens_[f]);
  }
  std::vector<char> fold(list.names.size());
  for (size_t i = 1; i < list.names.size(); i++)
    fold[i] = fold_case(project_, list.names[i]);

  // The files' texts, read once for this scan and dropped after it.
  std::vector<std::string> texts(list.files.size());
  std::vector<std::vector<uint32_t>> starts(list.files.size());
  std::vector<bool> loaded(list.files.size(), false);
  auto line_of = [&](uint32_t lf, uint32_t line) -> std::string_view {
    if (!loaded[lf]) {
      loaded[lf] = true;
      const std::string *b = buffer_of ? buffer_of(paths[lf]) : nullptr;
      if (b)
        texts[lf] = *b;
      else if (!scan::load_file(list.files[lf], &texts[lf]))
        texts[lf].clear();
      starts[lf].push_back(0);
      const std::string &t = texts[lf];
      for (size_t i = 0; i < t.size(); i++)
        if (t[i] == '\n')
          starts[lf].push_back(uint32_t(i + 1));
    }
    const std::string &t = texts[lf];
    const auto &s = starts[lf];
    if (line == 0 || line > s.size())
      return std::string_view();
    size_t b = s[line - 1], e = line < s.size() ? s[line] : t.size();
    while (e > b && (t[e - 1] == '\n' || t[e - 1] == '\r'))
      e--;
    return std::string_view(t).substr(b, e - b);
  };
  std::vector<span> found;
  // Most lines hold several names: their words are listed once.
  std::vector<char> plain(list.names.size(), 0);
  for (size_t i = 1; i < list.names.size(); i++)
    plain[i] = !list.names[i].empty() && std::all_of(list.names[i].begin(), list.names[i].end(), word_char);
  std::vector<std::pair<uint32_t, uint32_t>> words;
  uint32_t words_lf = UINT32_MAX, words_line = 0;
  size_t first_high = 0; // of the listed line: its first byte that is not ASCII
  auto place = [&](uint32_t name, uint32_t lf, uint32_t line) -> uint16_t {
    std::string_view t = line_of(lf, line);
    if (plain[name]) {
      if (lf != words_lf || line != words_line) {
        words_lf = lf;
        words_line = line;
        line_words(t, &words);
        first_high = t.size();
        for (size_t i = 0; i < t.size(); i++)
          if (static_cast<unsigned char>(t[i]) >= 0x80) {
            first_high = i;
            break;
          }
      }
      const std::string &n = list.names[name];
      int count = 0;
      uint32_t col = 0;
      for (const auto &[b, e] : words) {
        if (e - b != n.size())
          continue;
        bool same_word = true;
        for (size_t j = 0; j < n.size() && same_word; j++)
          same_word = fold[name] ? up[static_cast<unsigned char>(t[b + j])] == up[static_cast<unsigned char>(n[j])]
                                 : t[b + j] == n[j];
        if (same_word) {
          count++;
          col = b;
        }
      }
      if (count == 0)
        return col_none;
      if (count > 1 || col >= col_none || n.size() > 0xff || col + n.size() > first_high)
        return col_search;
      return uint16_t(col);
    }
    found.clear();
    find_spans(t, list.names[name], fold[name], 0, 0, &found);
    if (found.empty())
      return col_none;
    if (found.size() > 1 || found[0].col >= col_none || found[0].end - found[0].col != list.names[name].size() ||
        list.names[name].size() > 0xff)
      return col_search;
    for (size_t i = 0; i < found[0].end; i++)
      if (static_cast<unsigned char>(t[i]) >= 0x80)
        return col_search;
    return uint16_t(found[0].col);
  };
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint32_t> ctx_ids;
  m.ctxs.clear();
  m.far_def_ctx.clear();
  m.far_ref_ctx.clear();
  uint32_t last = UINT32_MAX;
  auto ctx_of = [&](uint32_t lf, uint32_t seg, uint32_t proc) {
    context c{file_of[lf], gid[seg], gid[proc]};
    if (last != UINT32_MAX && m.ctxs[last].file == c.file && m.ctxs[last].segment == c.segment &&
        m.ctxs[last].proc == c.proc)
      return last;
    auto [it, fresh] = ctx_ids.emplace(std::make_tuple(c.file, c.segment, c.proc), uint32_t(m.ctxs.size()));
    if (fresh)
      m.ctxs.push_back(c);
    return last = it->second;
  };

  // The names it has entries for, ascending by id.
  std::vector<uint32_t> local(list.names.size(), module_state::none);
  std::vector<char> has_entry(list.names.size(), 0);
  for (const auto &d : list.defs)
    has_entry[d.name] = 1;
  for (const auto &r : list.refs)
    has_entry[r.name] = 1;
  std::vector<uint32_t> used;
  for (uint32_t i = 1; i < list.names.size(); i++)
    if (has_entry[i])
      used.push_back(i);
  std::sort(used.begin(), used.end(), [&](uint32_t a, uint32_t b) { return gid[a] < gid[b]; });
  m.names.assign(used.size(), 0);
  for (uint32_t i = 0; i < used.size(); i++) {
    m.names[i] = gid[used[i]];
    local[used[i]] = i;
  }
  auto group = [&](const auto &items, std::vector<uint32_t> *start) {
    start->assign(m.names.size() + 1, 0);
    for (const auto &x : items)
      (*start)[local[x.name] + 1]++;
    for (size_t i = 1; i < start->size(); i++)
      (*start)[i] += (*start)[i - 1];
    return std::vector<uint32_t>(start->begin(), start->end() - 1);
  };
  // A context past the 16 bits an entry holds goes to the side table, keyed by the entry.
  auto packed_ctx = [](uint32_t c, uint32_t x, auto *far) {
    if (c < ctx_far)
      return uint16_t(c);
    far->emplace_back(x, c);
    return ctx_far;
  };
  std::vector<uint32_t> at = group(list.defs, &m.def_start);
  m.defs.assign(list.defs.size(), def_entry{});
  m.def_seq.assign(list.defs.size(), 0);
  for (uint32_t n = 0; n < list.defs.size(); n++) {
    const scan::definition &d = list.defs[n];
    m.def_seq[at[local[d.name]]] = n;
    uint32_t x = at[local[d.name]]++;
    def_entry &e = m.defs[x];
    e.line = d.line;
    e.ctx = packed_ctx(ctx_of(d.file, d.segment, d.proc), x, &m.far_def_ctx);
    e.kind = d.kind;
    e.scope = d.scope;
    e.col = place(d.name, d.file, d.line);
  }
  at = group(list.refs, &m.ref_start);
  m.refs.assign(list.refs.size(), ref_entry{});
  for (const auto &r : list.refs) {
    uint32_t x = at[local[r.name]]++;
    ref_entry &e = m.refs[x];
    e.line = r.line;
    e.ctx = packed_ctx(ctx_of(r.file, r.segment, r.proc), x, &m.far_ref_ctx);
    e.col = place(r.name, r.file, r.line);
  }
  std::sort(m.far_def_ctx.begin(), m.far_def_ctx.end());
  std::sort(m.far_ref_ctx.begin(), m.far_ref_ctx.end());
  m.ctxs.shrink_to_fit();
}

occurrence workspace::occurrence_of(uint32_t k, bool def, uint32_t index) const {
  const module_state &m = modules_[k];
  occurrence o{k, def, index, 0, 0, 0, 0, at_search};
  uint16_t col;
  if (def) {
    o.file = m.def_ctx(index).file;
    o.line = m.defs[index].line;
    col = m.defs[index].col;
  } else {
    o.file = m.ref_ctx(index).file;
    o.line = m.refs[index].line;
    col = m.refs[index].col;
  }
  if (col == col_none) {
    o.how = at_none;
  } else if (col != col_search) {
    // The name's length, from its place in the module's lists.
    const auto &start = def ? m.def_start : m.ref_start;
    uint32_t i = uint32_t(std::upper_bound(start.begin(), start.end(), index) - start.begin()) - 1;
    o.how = at_one;
    o.col = col;
    o.len = uint32_t(names_[m.names[i]].size());
  }
  return o;
}

uint32_t module_state::index_of(uint32_t id) const {
  auto it = std::lower_bound(names.begin(), names.end(), id);
  return it != names.end() && *it == id ? uint32_t(it - names.begin()) : none;
}

void workspace::index_module(uint32_t k) {
  module_state &m = modules_[k];
  for (uint32_t f : m.files)
    modules_of_file_[f].push_back(k);
  if (mentions_.size() < names_.size())
    mentions_.resize(names_.size());
  if (global_defs_.size() < names_.size())
    global_defs_.resize(names_.size(), 0);
  for (uint32_t id : m.names)
    mentions_[id].push_back(k);
  for (uint32_t i = 0; i < m.names.size(); i++)
    for (const auto &d : m.defs_of(i))
      if (d.scope != scan::scope::module)
        global_defs_[m.names[i]]++;
}

void workspace::unindex_module(uint32_t k) { unindex_modules({k}); }

// Many at once (an include every module reads): each list is filtered once, not once for
// each module taken out of it.
void workspace::unindex_modules(const std::vector<uint32_t> &ks) {
  std::vector<char> out(modules_.size(), 0);
  std::vector<uint32_t> files, names;
  for (uint32_t k : ks) {
    module_state &m = modules_[k];
    out[k] = 1;
    files.insert(files.end(), m.files.begin(), m.files.end());
    names.insert(names.end(), m.names.begin(), m.names.end());
    for (uint32_t i = 0; i < m.names.size(); i++)
      for (const auto &d : m.defs_of(i))
        if (d.scope != scan::scope::module)
          global_defs_[m.names[i]]--;
  }
  auto drop = [&](std::vector<uint32_t> &v) {
    v.erase(std::remove_if(v.begin(), v.end(), [&](uint32_t k) { return out[k] != 0; }), v.end());
  };
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  for (uint32_t f : files)
    drop(modules_of_file_[f]);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (uint32_t id : names)
    drop(mentions_[id]);
}

uint32_t workspace::add_module(const std::string &path) {
  uint32_t k = uint32_t(modules_.size());
  modules_.emplace_back();
  modules_[k].path = path;
  module_of_source_[path] = k;
  return k;
}

// A new source: named as telvo-scan would name the sources with it among them.
void workspace::name_modules() {
  std::vector<std::string> paths;
  for (const auto &m : modules_)
    paths.push_back(m.path);
  std::vector<std::string> names = scan::module_names(paths);
  for (size_t i = 0; i < modules_.size(); i++)
    modules_[i].name = names[i];
}

void workspace::open(const std::string &root) {
  root_ = normal(fs::absolute(root).string());
  if (root_.size() > 1 && root_.back() == '/')
    root_.pop_back();
  project_ = load_project(root_);
  for (const auto &map : project_.maps) {
    std::vector<scan::map_symbol> syms;
    try {
      scan::read_map(map, &syms);
    } catch (const scan::scan_error &e) {
      project_.problems.push_back(e.what());
    }
    for (const auto &s : syms) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%08X", unsigned(s.addr));
      addresses_.emplace(upper(s.name), buf);
    }
  }
  std::vector<std::string> sources = project_sources(project_);
  std::vector<module_state> all(sources.size());
  // Named among all the sources, before those that others include are dropped, as
  // telvo-scan names them.
  std::vector<std::string> names = scan::module_names(sources);
  for (size_t i = 0; i < sources.size(); i++) {
    all[i].path = sources[i];
    all[i].name = names[i];
  }
  unsigned threads = run_threads{}.workers(); // as many as a big run may use
  std::vector<scan::diagnostics> diags(threads);
  parallel_for(all.size(), threads, [&](size_t i, unsigned w) { scan_one(all[i], diags[w]); });
  // A source that another source includes is part of that module, not one of its own
  // (unless each includes the other), as telvo-scan has it for a folder's files.
  std::unordered_map<std::string, uint32_t> by_path;
  for (uint32_t i = 0; i < all.size(); i++)
    by_path.emplace(all[i].path, i);
  std::vector<std::set<uint32_t>> reads(all.size());
  for (uint32_t i = 0; i < all.size(); i++)
    for (uint32_t f : all[i].files) {
      auto it = by_path.find(files_[f]);
      if (it != by_path.end() && it->second != i)
        reads[i].insert(it->second);
    }
  std::vector<bool> keep(all.size(), true);
  for (uint32_t i = 0; i < all.size(); i++)
    for (uint32_t j : reads[i])
      if (!reads[j].count(i))
        keep[j] = false;
  for (uint32_t i = 0; i < all.size(); i++) {
    if (!keep[i])
      continue;
    uint32_t k = add_module(all[i].path);
    modules_[k] = std::move(all[i]);
    index_module(k);
  }
}

void workspace::changed(const std::string &path) {
  uint32_t f = file_id(path);
  forget_disk_text(f);
  auto src = module_of_source_.find(path);
  if (src != module_of_source_.end()) {
    modules_[src->second].live = true;
    dirty_.insert(src->second);
  }
  auto it = modules_of_file_.find(f);
  bool read = it != modules_of_file_.end() && !it->second.empty();
  if (read)
    for (uint32_t m : it->second)
      dirty_.insert(m);
  if (src == module_of_source_.end() && !read && inside(path) && project_takes(project_, path)) {
    dirty_.insert(add_module(path));
    name_modules();
  }
}

void workspace::removed(const std::string &path) {
  uint32_t f = file_id(path);
  forget_disk_text(f);
  auto src = module_of_source_.find(path);
  if (src != module_of_source_.end() && !(buffer_of && buffer_of(path))) {
    module_state &m = modules_[src->second];
    if (m.live) {
      unindex_module(src->second);
      m.live = false;
      m.names.clear();
      m.files.clear();
      m.file_gens.clear();
      m.ctxs.clear();
      m.def_start.assign(1, 0);
      m.ref_start.assign(1, 0);
      m.defs.clear();
      m.refs.clear();
      m.warnings.clear();
      m.failed = false;
    }
    dirty_.erase(src->second);
  }
  auto it = modules_of_file_.find(f);
  if (it != modules_of_file_.end())
    for (uint32_t m : it->second)
      dirty_.insert(m);
}

void workspace::refresh(std::unordered_set<uint32_t> *touched) {
  std::vector<uint32_t> todo(dirty_.begin(), dirty_.end());
  dirty_.clear();
  std::sort(todo.begin(), todo.end());
  todo.erase(std::remove_if(todo.begin(), todo.end(), [&](uint32_t k) { return !modules_[k].live; }),
             todo.end());
  for (uint32_t k : todo) {
    module_state &m = modules_[k];
    for (uint32_t f : m.files)
      touched->insert(f);
    touched->insert(file_id(m.path));
  }
  unindex_modules(todo);
  // An edit of a file that every module includes scans them all again: on the worker
  // threads, each with a fresh view of the files (the edited text, not a cached one).
  unsigned threads = todo.size() > 1 ? run_threads{}.workers() : 1;
  std::vector<scan::diagnostics> diags(threads);
  parallel_for(todo.size(), threads, [&](size_t i, unsigned w) { scan_one(modules_[todo[i]], diags[w]); });
  for (uint32_t k : todo) {
    index_module(k);
    for (uint32_t f : modules_[k].files)
      touched->insert(f);
  }
}

const std::vector<uint32_t> &workspace::modules_of(uint32_t f) const {
  auto it = modules_of_file_.find(f);
  return it == modules_of_file_.end() ? no_modules_ : it->second;
}

bool workspace::resolve(uint32_t k, const std::string &name, symbol *s) const {
  const module_state &m = modules_[k];
  s->name = name;
  s->local = false;
  s->file = s->line = 0;
  uint32_t id = name_id(name);
  uint32_t i = id ? m.index_of(id) : module_state::none;
  if (i == module_state::none)
    return global(id);
  for (uint32_t d = m.def_start[i]; d < m.def_start[i + 1]; d++) {
    const def_entry &def = m.defs[d];
    if (def.scope == scan::scope::module) {
      s->local = true;
      s->file = m.def_ctx(d).file;
      s->line = def.line;
      return true;
    }
  }
  return true;
}

std::string workspace::lookup_key(const module_state &m, std::string_view word) const {
  if (has(m, word))
    return std::string(word);
  std::string u = upper(word);
  if (has(m, u))
    return u;
  return std::string();
}

bool workspace::symbol_at(uint32_t f, uint32_t line, uint32_t col, symbol *s, span *word) {
  std::string_view t = line_text(f, line);
  if (col > t.size())
    return false;
  size_t b = col, e = col;
  while (b > 0 && word_char(t[b - 1]))
    b--;
  while (e < t.size() && word_char(t[e]))
    e++;
  if (b == e && e < t.size() && t[e] == '.') // on the dot of a .local label
    for (e++; e < t.size() && word_char(t[e]); e++) {
    }
  if (b > 0 && t[b - 1] == '.' && (b < 2 || !word_char(t[b - 2])))
    b--; // a NASM .local label, or a MASM directive
  if (b == e)
    return false;
  std::string_view w = t.substr(b, e - b);
  *word = {f, line, uint32_t(b), uint32_t(e)};
  for (uint32_t k : modules_of(f)) {
    const module_state &m = modules_[k];
    std::string key = lookup_key(m, w);
    if (key.empty() && w.size() > 1 && w[0] == '.') {
      // ".x" is stored under its owner's name: the one with an occurrence on this line.
      for (uint32_t i = 0; i < m.names.size(); i++) {
        const std::string &name = names_[m.names[i]];
        if (name.size() <= w.size() || name.compare(name.size() - w.size(), w.size(), w) != 0)
          continue;
        for (uint32_t d = m.def_start[i]; d < m.def_start[i + 1]; d++)
          if (m.def_ctx(d).file == f && m.defs[d].line == line + 1)
            key = name;
        for (uint32_t r = m.ref_start[i]; r < m.ref_start[i + 1]; r++)
          if (m.ref_ctx(r).file == f && m.refs[r].line == line + 1)
            key = name;
        if (!key.empty())
          break;
      }
    }
    if (!key.empty() && resolve(k, key, s))
      return true;
  }
  for (std::string key : {std::string(w), upper(w)})
    if (uint32_t id = name_id(key); id && (global(id) || (id < mentions_.size() && !mentions_[id].empty()))) {
      *s = symbol{key, false, 0, 0};
      return true;
    }
  return false;
}

std::vector<occurrence> workspace::occurrences(const symbol &s) {
  std::vector<occurrence> out;
  uint32_t id = name_id(s.name);
  if (!id || id >= mentions_.size())
    return out;
  for (uint32_t k : mentions_[id]) {
    symbol t;
    if (!resolve(k, s.name, &t) || !same(t, s))
      continue;
    const module_state &m = modules_[k];
    uint32_t i = m.index_of(id);
    for (uint32_t d = m.def_start[i]; d < m.def_start[i + 1]; d++)
      out.push_back(occurrence_of(k, true, d));
    for (uint32_t r = m.ref_start[i]; r < m.ref_start[i + 1]; r++)
      out.push_back(occurrence_of(k, false, r));
  }
  // One of each place (an include file's lines are in every module that reads it): the
  // first module's, as the stable sort keeps them in that order.
  std::stable_sort(out.begin(), out.end(), [&](const occurrence &a, const occurrence &b) {
    if (a.file != b.file)
      return files_[a.file] < files_[b.file];
    if (a.line != b.line)
      return a.line < b.line;
    return a.def > b.def;
  });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const occurrence &a, const occurrence &b) {
                          return a.file == b.file && a.line == b.line && a.def == b.def;
                        }),
            out.end());
  return out;
}

std::vector<span> workspace::spans_on_line(const std::string &name, uint32_t f, uint32_t line) {
  std::vector<span> out;
  if (line == 0)
    return out;
  find_spans(line_text(f, line - 1), name, fold_case(project_, name), f, line - 1, &out);
  return out;
}

std::vector<span> workspace::spans_of(const std::string &name, const occurrence &o) {
  // What the scan found holds only while the file is the text it was found in (an edit,
  // or a file changed on disk that fails to scan, moves it on).
  const module_state &m = modules_[o.module];
  auto it = std::lower_bound(m.files.begin(), m.files.end(), o.file);
  bool current = it != m.files.end() && *it == o.file && m.file_gens[size_t(it - m.files.begin())] == gens_[o.file];
  if (current && o.how == at_one)
    return {span{o.file, o.line - 1, o.col, o.col + o.len, true}};
  if (current && o.how == at_none)
    return {};
  return spans_on_line(name, o.file, o.line);
}

void workspace::release_texts() {
  disk_.clear();
  line_starts_.clear();
}

bool workspace::include_target(uint32_t f, uint32_t line, std::string *path) {
  std::string_view t = line_text(f, line);
  size_t i = 0;
  auto blanks = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t'))
      i++;
  };
  auto word = [&] {
    size_t b = i;
    while (i < t.size() && (word_char(t[i]) || t[i] == '%' || t[i] == '.'))
      i++;
    return lower(t.substr(b, i - b));
  };
  blanks();
  std::string w = word();
  if (w != "include" && w != "%include") {
    // A label before it.
    if (i < t.size() && t[i] == ':')
      i++;
    blanks();
    w = word();
    if (w != "include" && w != "%include")
      return false;
  }
  blanks();
  std::string name;
  if (i < t.size() && (t[i] == '"' || t[i] == '\'' || t[i] == '<')) {
    char close = t[i] == '<' ? '>' : t[i];
    size_t e = t.find(close, i + 1);
    if (e == std::string_view::npos)
      return false;
    name = std::string(t.substr(i + 1, e - i - 1));
  } else {
    size_t b = i;
    while (i < t.size() && t[i] != ' ' && t[i] != '\t' && t[i] != ';')
      i++;
    name = std::string(t.substr(b, i - b));
  }
  if (name.empty())
    return false;
  std::string found = scan::find_include(name, files_[f], project_.options.include_dirs);
  if (found.empty())
    return false;
  *path = normal(fs::absolute(found).string());
  return true;
}

bool workspace::first_definition(const symbol &s, uint32_t *module, def_info *d) {
  for (const occurrence &o : occurrences(s))
    if (o.def) {
      *module = o.module;
      *d = info_of(modules_[o.module], o.index);
      return true;
    }
  return false;
}

const std::string *workspace::address_of(const std::string &name) const {
  auto it = addresses_.find(upper(name));
  return it == addresses_.end() ? nullptr : &it->second;
}

std::string workspace::hover(const symbol &s) {
  std::vector<occurrence> occ = occurrences(s);
  size_t defs = 0, refs = 0;
  for (const auto &o : occ)
    (o.def ? defs : refs)++;
  auto rel = [&](uint32_t f) {
    std::string r = fs::path(files_[f]).lexically_relative(root_).string();
    return r.empty() || r.rfind("..", 0) == 0 ? files_[f] : r;
  };
  std::string out;
  const occurrence *first = nullptr;
  for (const auto &o : occ)
    if (o.def) {
      first = &o;
      break;
    }
  if (!first) {
    out = "**" + s.name + "**: defined nowhere in the workspace (" + std::to_string(refs) +
          " reference" + (refs == 1 ? "" : "s") + ")";
    return out;
  }
  const module_state &m = modules_[first->module];
  def_info d = info_of(m, first->index);
  out = "**" + s.name + "**: " + kind_name(d.kind) + ", " + scope_name(d.scope) + ", module " +
        m.name + "\n\n";
  out += rel(first->file) + ":" + std::to_string(d.line);
  if (d.segment)
    out += ", segment " + names_[d.segment];
  if (d.proc)
    out += ", PROC " + names_[d.proc];
  if (const std::string *a = address_of(s.name))
    out += "\n\nlinker address " + *a;
  if (defs > 1)
    out += "\n\ndefined in " + std::to_string(defs) + " places";
  out += "\n\n" + std::to_string(refs) + " reference" + (refs == 1 ? "" : "s");
  std::string_view src = line_text(first->file, d.line ? d.line - 1 : 0);
  if (!src.empty())
    out += "\n\n```asm\n" + std::string(src) + "\n```";
  return out;
}

std::vector<workspace::outline_item> workspace::outline(uint32_t f) {
  struct node {
    std::string name;
    char kind;
    span at;
    std::string segment, proc;
    int parent = -1;
    std::pair<uint32_t, uint32_t> order; // the module's rank for the file, the source order
  };
  std::vector<node> nodes;
  // The definitions in source order, module by module, so that the first of a name on a
  // line is the one kept.
  struct entry {
    std::pair<uint32_t, uint32_t> order;
    uint32_t k, i, j;
  };
  std::vector<entry> all;
  uint32_t rank = 0;
  for (uint32_t k : modules_of(f)) {
    const module_state &m = modules_[k];
    for (uint32_t i = 0; i < m.names.size(); i++)
      for (uint32_t j = m.def_start[i]; j < m.def_start[i + 1]; j++)
        if (m.def_ctx(j).file == f)
          all.push_back({{rank, m.def_seq[j]}, k, i, j});
    rank++;
  }
  std::sort(all.begin(), all.end(), [](const entry &a, const entry &b) { return a.order < b.order; });
  std::set<std::pair<std::string, uint32_t>> seen;
  for (const entry &x : all) {
    uint32_t k = x.k, i = x.i;
    const module_state &m = modules_[k];
    {
      const std::string &name = names_[m.names[i]];
      {
        const def_entry &d = m.defs[x.j];
        const context &c = m.def_ctx(x.j);
        if (c.file != f || macro_local(name) || !seen.emplace(name, d.line).second)
          continue;
        node n;
        n.name = name;
        n.kind = d.kind;
        std::vector<span> sp = spans_of(name, occurrence_of(k, true, x.j));
        n.at = sp.empty() ? span{f, d.line ? d.line - 1 : 0, 0, 0} : sp[0];
        n.segment = c.segment ? names_[c.segment] : std::string();
        n.proc = c.proc ? names_[c.proc] : std::string();
        nodes.push_back(std::move(n));
      }
    }
  }
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const node &a, const node &b) { return a.at.line < b.at.line; });
  std::map<std::string, int> segments, procs;
  for (size_t i = 0; i < nodes.size(); i++) {
    node &n = nodes[i];
    if (n.kind == scan::kind::segment) {
      segments[n.name] = int(i);
      continue;
    }
    auto p = n.proc.empty() || n.kind == scan::kind::proc ? procs.end() : procs.find(n.proc);
    auto s = n.segment.empty() ? segments.end() : segments.find(n.segment);
    if (p != procs.end())
      n.parent = p->second;
    else if (s != segments.end())
      n.parent = s->second;
    if (n.kind == scan::kind::proc)
      procs[n.name] = int(i);
  }
  std::vector<outline_item> items(nodes.size());
  for (size_t i = 0; i < nodes.size(); i++)
    items[i] = {nodes[i].name, nodes[i].kind, nodes[i].at, nodes[i].at.line, {}};
  // Children come after their parents, so building from the end moves each finished item.
  for (size_t i = nodes.size(); i-- > 0;) {
    int p = nodes[i].parent;
    if (p < 0)
      continue;
    items[size_t(p)].last_line = std::max(items[size_t(p)].last_line, items[i].last_line);
    items[size_t(p)].children.insert(items[size_t(p)].children.begin(), std::move(items[i]));
  }
  std::vector<outline_item> top;
  for (size_t i = 0; i < nodes.size(); i++)
    if (nodes[i].parent < 0)
      top.push_back(std::move(items[i]));
  return top;
}

std::vector<workspace::found_symbol> workspace::search(const std::string &query, size_t limit) {
  std::string q = lower(query);
  struct hit {
    int score;
    uint32_t id;
  };
  std::vector<hit> hits;
  for (uint32_t id = 1; id < mentions_.size(); id++) {
    const std::string &name = names_[id];
    if (mentions_[id].empty() || macro_local(name))
      continue;
    std::string n = lower(name);
    int score;
    if (q.empty() || n == q)
      score = 0;
    else if (n.rfind(q, 0) == 0)
      score = 1;
    else if (n.find(q) != std::string::npos)
      score = 2;
    else {
      size_t j = 0;
      for (size_t i = 0; i < n.size() && j < q.size(); i++)
        if (n[i] == q[j])
          j++;
      if (j < q.size())
        continue;
      score = 3;
    }
    hits.push_back({score, id});
  }
  std::sort(hits.begin(), hits.end(), [&](const hit &a, const hit &b) {
    if (a.score != b.score)
      return a.score < b.score;
    const std::string &x = names_[a.id], &y = names_[b.id];
    if (x.size() != y.size())
      return x.size() < y.size();
    return x < y;
  });
  std::vector<found_symbol> out;
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> seen;
  for (const hit &h : hits) {
    if (out.size() >= limit)
      break;
    const std::string &name = names_[h.id];
    for (uint32_t k : mentions_[h.id]) {
      const module_state &m = modules_[k];
      uint32_t i = m.index_of(h.id);
      for (uint32_t d = m.def_start[i]; d < m.def_start[i + 1]; d++) {
        const def_entry &def = m.defs[d];
        const context &c = m.def_ctx(d);
        uint32_t f = c.file;
        if (!seen.emplace(h.id, f, def.line).second || out.size() >= limit)
          continue;
        found_symbol fs_;
        fs_.name = name;
        fs_.kind = def.kind;
        fs_.container = c.proc ? names_[c.proc] : c.segment ? names_[c.segment] : m.name;
        std::vector<span> sp = spans_of(name, occurrence_of(k, true, d));
        fs_.at = sp.empty() ? span{f, def.line ? def.line - 1 : 0, 0, 0} : sp[0];
        out.push_back(std::move(fs_));
      }
    }
  }
  return out;
}

static std::string symbol_key(const symbol &s) {
  return s.name + (s.local ? "\n" + std::to_string(s.file) + ":" + std::to_string(s.line) : "");
}

std::vector<workspace::call> workspace::incoming(const symbol &proc) {
  std::map<std::string, call> by;
  std::vector<std::string> order;
  for (const occurrence &o : occurrences(proc)) {
    if (o.def)
      continue;
    const module_state &m = modules_[o.module];
    uint32_t home = m.ref_ctx(o.index).proc;
    if (!home)
      continue;
    symbol caller;
    if (!resolve(o.module, names_[home], &caller))
      continue;
    std::string key = symbol_key(caller);
    auto [it, fresh] = by.emplace(key, call{caller, {}});
    if (fresh)
      order.push_back(key);
    std::vector<span> sp = spans_of(proc.name, o);
    if (sp.empty())
      sp.push_back({o.file, o.line ? o.line - 1 : 0, 0, 0});
    it->second.at.insert(it->second.at.end(), sp.begin(), sp.end());
  }
  std::vector<call> out;
  for (const auto &k : order)
    out.push_back(std::move(by[k]));
  return out;
}

std::vector<workspace::call> workspace::outgoing(const symbol &proc) {
  std::map<std::string, call> by;
  std::vector<std::string> order;
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> seen;
  uint32_t pid = name_id(proc.name);
  if (!pid || pid >= mentions_.size())
    return {};
  std::vector<uint32_t> mods = mentions_[pid];
  for (uint32_t k : mods) {
    symbol t;
    if (!resolve(k, proc.name, &t) || !same(t, proc))
      continue;
    const module_state &m = modules_[k];
    // Its references in the order they stand in (within a context, by line).
    struct at {
      uint32_t ctx, line, name, index;
    };
    std::vector<at> refs;
    for (uint32_t i = 0; i < m.names.size(); i++)
      for (uint32_t r = m.ref_start[i]; r < m.ref_start[i + 1]; r++)
        if (m.ref_ctx(r).proc == pid)
          refs.push_back({m.ref_ctx_id(r), m.refs[r].line, i, r});
    std::stable_sort(refs.begin(), refs.end(), [](const at &a, const at &b) {
      return a.ctx != b.ctx ? a.ctx < b.ctx : a.line < b.line;
    });
    for (const at &x : refs) {
      const ref_entry &r = m.refs[x.index];
      const std::string &target = names_[m.names[x.name]];
      symbol callee;
      if (!resolve(k, target, &callee))
        continue;
      uint32_t dm;
      def_info d;
      if (!first_definition(callee, &dm, &d) || d.kind != scan::kind::proc)
        continue;
      uint32_t f = m.ref_ctx(x.index).file;
      if (!seen.emplace(m.names[x.name], f, r.line).second)
        continue;
      std::string key = symbol_key(callee);
      auto [c, fresh] = by.emplace(key, call{callee, {}});
      if (fresh)
        order.push_back(key);
      std::vector<span> sp = spans_of(target, occurrence_of(k, false, x.index));
      if (sp.empty())
        sp.push_back({f, r.line ? r.line - 1 : 0, 0, 0});
      c->second.at.insert(c->second.at.end(), sp.begin(), sp.end());
    }
  }
  std::vector<call> out;
  for (const auto &k : order)
    out.push_back(std::move(by[k]));
  return out;
}

std::vector<diagnostic> workspace::diagnostics(uint32_t f) {
  std::vector<diagnostic> out;
  std::set<std::pair<uint32_t, std::string>> seen;
  auto add = [&](uint32_t line, int severity, const std::string &what, uint32_t col, uint32_t end) {
    if (!seen.emplace(line, what).second)
      return;
    out.push_back({line, col, end, severity, what});
  };
  auto whole_line = [&](uint32_t line, int severity, const std::string &what) {
    std::string_view t = line_text(f, line);
    add(line, severity, what, 0, uint32_t(t.size()));
  };
  for (uint32_t k : modules_of(f)) {
    const module_state &m = modules_[k];
    for (const auto &w : m.warnings)
      if (file_ids_.count(normal(w.file)) && file_ids_.at(normal(w.file)) == f)
        whole_line(w.line ? w.line - 1 : 0, 2, w.what);
    for (uint32_t i = 0; i < m.names.size(); i++) {
      if (m.refs_of(i).empty() || !m.defs_of(i).empty() || global(m.names[i]))
        continue;
      const std::string &name = names_[m.names[i]];
      for (uint32_t r = m.ref_start[i]; r < m.ref_start[i + 1]; r++) {
        const auto &ref = m.refs[r];
        if (m.ref_ctx(r).file != f)
          continue;
        std::string what = name + " is defined nowhere in the workspace";
        std::vector<span> sp = spans_of(name, occurrence_of(k, false, r));
        if (sp.empty())
          whole_line(ref.line ? ref.line - 1 : 0, 4, what);
        else
          add(ref.line - 1, 4, what, sp[0].col, sp[0].end);
      }
    }
  }
  auto src = module_of_source_.find(files_[f]);
  if (src != module_of_source_.end() && modules_[src->second].failed)
    add(0, 1, "not scanned: " + modules_[src->second].why + "; the answers are from the last good scan",
        0, 0);
  std::sort(out.begin(), out.end(), [](const diagnostic &a, const diagnostic &b) {
    return a.line != b.line ? a.line < b.line : a.col < b.col;
  });
  return out;
}

std::vector<uint32_t> workspace::files_with_diagnostics() const {
  std::vector<uint32_t> out;
  for (const auto &[f, mods] : modules_of_file_)
    if (!mods.empty())
      out.push_back(f);
  std::sort(out.begin(), out.end());
  return out;
}

size_t workspace::reference_count() const {
  size_t n = 0;
  for (const auto &m : modules_)
    n += m.refs.size();
  return n;
}

size_t workspace::definition_count() const {
  size_t n = 0;
  for (const auto &m : modules_)
    n += m.defs.size();
  return n;
}

} // namespace telvo::lsp
