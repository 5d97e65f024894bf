// The HTML site beside the report: an index with the run and the segments, the global
// PROCs and public symbols on pages by first letter, one page per module, the names
// nothing defines, and one page per source file found. Every name links to its
// definition and every reference to its line. Pages need no script and no network, and
// equal inputs give equal bytes: only sorted lists reach a page.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <span>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

#include "base/base.h"
#include "output/output.h"

namespace telvo {

namespace {

// A page is cut once its estimated size passes this, so that no page of a large code
// base grows past a few megabytes.
constexpr size_t page_budget = 1536 * 1024;
constexpr size_t write_chunk = 256 * 1024;


enum class list_kind : char {
  global_proc = 'g',
  public_sym = 's',
  module_proc = 'p',
  local = 'l',
  unresolved = 'u',
  segment = 'S', // anchors "seg-"
};

struct page {
  std::string file;  // name within the site
  std::string title; // bytes; escaped when written
  int bucket = -1;   // letter pages: 0..25 for A..Z, 26 for the rest
  int module = -1;   // module pages: the module's number
  int part = 1;      // 1, 2, ... when a list is cut into several pages
  std::vector<std::pair<list_kind, const symrec *>> entries;
};

constexpr uint32_t index_page = UINT32_MAX; // place.page of the segments

struct place {
  uint32_t page; // into site.pages, or index_page
  list_kind kind;
};

struct source_page {
  const char *name; // interned file name
  std::string file; // page within the site
  site_source found;
  size_t lines = 0;
};

struct site {
  const settings *cfg;
  const store *st;
  std::string dir; // the temporary folder being filled
  std::vector<page> pages;
  std::unordered_map<const symrec *, place> where; // listed record to its page
  std::vector<const infile *> modules;
  std::vector<size_t> module_page;           // first page of each module
  size_t letter_page[27]; // first page of each bucket; SIZE_MAX: none
  std::vector<source_page> sources;          // sorted by name
  std::unordered_map<const char *, size_t> source_of; // interned name to sources index
  std::unordered_map<const char *, size_t> owner;     // interned name to module number
  std::vector<const char *> not_shown; // sources not found, or outside the source folders
  struct memo {
    const symrec *r = nullptr;
    std::string href;
  };
  memo recent[4]; // the last links made by href_of
  unsigned next_memo = 0;
};

site *s;
output_file *out;
std::string buf;

void flush_some() {
  if (buf.size() >= write_chunk) {
    out_write(out, buf);
    buf.clear();
  }
}

void text(std::string_view bytes) { append_html(buf, bytes); }

void num(long n) {
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, n);
  buf.append(digits, static_cast<size_t>(res.ptr - digits));
}

int bucket_of(std::string_view name) {
  if (name.empty())
    return 26;
  char c = name[0];
  if (c >= 'a' && c <= 'z')
    c = static_cast<char>(c - 'a' + 'A');
  return c >= 'A' && c <= 'Z' ? c - 'A' : 26;
}

const char *bucket_label(int b) {
  static const char *labels[27] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J",
                                   "K", "L", "M", "N", "O", "P", "Q", "R", "S", "T",
                                   "U", "V", "W", "X", "Y", "Z", "other"};
  return labels[b];
}

// Records of a table by name, whatever order the report uses: the site's lists are
// alphabetical, which is how its pages are found.
std::vector<const symrec *> by_name(const symtab *t) {
  rec_list a = sort_table(t, compnames);
  std::vector<const symrec *> recs(a.size);
  for (size_t i = 0; i < a.size; i++)
    recs[i] = a[i];
  return recs;
}

// A page's size is estimated from its entries without writing them: a row, and at most
// one group per reference.
size_t estimate(const symrec *r) {
  return 300 + 4 * name_of(r).size() + 120 * size_t{ref_count(*s->st, r)};
}

// Appends entries to pages, starting a further part when the current page is full.
struct paginator {
  size_t used = page_budget; // forces a new page on the first entry
  std::string stem, title;
  int bucket = -1, module = -1, part = 0;

  void add(list_kind k, const symrec *r) {
    size_t n = estimate(r);
    if (used + n > page_budget && !(part && used == 0)) {
      part++;
      page p;
      p.file = part == 1 ? stem + ".html" : stem + "-" + std::to_string(part) + ".html";
      p.title = title;
      p.bucket = bucket;
      p.module = module;
      p.part = part;
      s->pages.push_back(std::move(p));
      used = 0;
    }
    used += n;
    s->pages.back().entries.push_back({k, r});
    s->where[r] = {static_cast<uint32_t>(s->pages.size() - 1), k};
  }
  // A list with no entries still gets its page.
  void ensure() {
    if (!part)
      add_empty();
  }
  void add_empty() {
    part = 1;
    page p;
    p.file = stem + ".html";
    p.title = title;
    p.bucket = bucket;
    p.module = module;
    s->pages.push_back(std::move(p));
    used = 0;
  }
};

std::string module_stem(size_t m) { return "mod-" + std::to_string(m + 1); }

void plan_pages() {
  std::fill(std::begin(s->letter_page), std::end(s->letter_page), SIZE_MAX);
  size_t records = s->st->segsyms.live + s->st->publicprocs.live + s->st->publicsyms.live +
                   s->st->unknowns.live;
  for (const infile *f : s->modules)
    records += f->procs.live + f->locals.live;
  s->where.reserve(records);
  for_each_record(&s->st->segsyms,
                  [](const symrec *r) { s->where[r] = {index_page, list_kind::segment}; });
  // Letter pages: global PROCs, then public symbols, of each first letter.
  std::vector<const symrec *> procs[27], pubs[27];
  for (const symrec *r : by_name(&s->st->publicprocs))
    procs[bucket_of(name_of(r))].push_back(r);
  for (const symrec *r : by_name(&s->st->publicsyms))
    pubs[bucket_of(name_of(r))].push_back(r);
  for (int b = 0; b < 27; b++) {
    if (procs[b].empty() && pubs[b].empty())
      continue;
    paginator pg;
    pg.stem = std::string("sym-") + bucket_label(b);
    pg.bucket = b;
    pg.title = b == 26 ? "Other names" : std::string("Names beginning with ") + bucket_label(b);
    s->letter_page[b] = s->pages.size();
    for (const symrec *r : procs[b])
      pg.add(list_kind::global_proc, r);
    for (const symrec *r : pubs[b])
      pg.add(list_kind::public_sym, r);
  }
  for (size_t m = 0; m < s->modules.size(); m++) {
    const infile *f = s->modules[m];
    paginator pg;
    pg.stem = module_stem(m);
    pg.module = static_cast<int>(m);
    pg.title = std::string("Module ") + f->name;
    s->module_page.push_back(s->pages.size());
    for (const symrec *r : by_name(&f->procs))
      pg.add(list_kind::module_proc, r);
    for (const symrec *r : by_name(&f->locals))
      pg.add(list_kind::local, r);
    pg.ensure();
  }
  paginator pg;
  pg.stem = "unresolved";
  pg.title = "Unresolved names";
  for (const symrec *r : by_name(&s->st->unknowns))
    pg.add(list_kind::unresolved, r);
  pg.ensure();
}

// The module a file belongs to, for references whose source was not found: the module
// of the same base name ("MAIN.ASM" and "MAIN.xrf"), else the first that defines a name
// in that file.
void find_owners() {
  auto stem = [](std::string_view p) {
    size_t slash = p.find_last_of("/\\");
    if (slash != std::string_view::npos)
      p.remove_prefix(slash + 1);
    std::string st(p.substr(0, p.find('.')));
    upper(&st);
    return st;
  };
  std::unordered_map<std::string, size_t> by_stem;
  for (size_t m = s->modules.size(); m-- > 0;)
    by_stem[stem(s->modules[m]->name)] = m;
  for (const fnode *n = file_names(*s->st); n; n = n->next) {
    auto it = by_stem.find(stem(n->name));
    if (it != by_stem.end())
      s->owner[n->name] = it->second;
  }
  for (size_t m = 0; m < s->modules.size(); m++)
    for (const symtab *t : {&s->modules[m]->procs, &s->modules[m]->locals})
      for_each_record(t, [m](const symrec *r) {
        if (r->file())
          s->owner.emplace(r->file(), m);
      });
}

// ---- links

void anchor_of(std::string &o, list_kind k, const symrec *r) {
  if (k == list_kind::segment) {
    o.append("seg-");
  } else {
    o.push_back(static_cast<char>(k));
    o.push_back('-');
  }
  append_anchor(o, name_of(r));
}

void link_open(std::string_view href) {
  buf.append("<a href=\"");
  buf.append(href);
  buf.append("\">");
}

// The link to r's definition; empty when the site holds none. The last few are kept:
// a list repeats the same segments and PROCs group after group.
const std::string &href_of(const symrec *r) {
  for (const site::memo &m : s->recent)
    if (m.r == r)
      return m.href;
  site::memo &m = s->recent[s->next_memo++ % std::size(s->recent)];
  m.r = r;
  m.href.clear();
  if (auto it = s->where.find(r); it != s->where.end()) {
    m.href = it->second.page == index_page ? "index.html" : s->pages[it->second.page].file;
    m.href.push_back('#');
    anchor_of(m.href, it->second.kind, r);
  }
  return m.href;
}

// The definition of r (a segment or any listed record) as a link; a name the site holds
// no definition of as plain text; "None" for none.
void name_link(const symrec *r) {
  if (!r) {
    buf.append("None");
    return;
  }
  const std::string &href = href_of(r);
  if (href.empty()) {
    text(name_of(r));
    return;
  }
  link_open(href);
  text(name_of(r));
  buf.append("</a>");
}

// Where the lines of a file are shown: its source page, with an anchor for every line it
// has; else the page of the module the file belongs to. Empty page: nowhere.
struct line_target {
  const source_page *source = nullptr;
  std::string_view page;
};

bool by_text(const char *a, const char *b) { return std::strcmp(a, b) < 0; }

line_target target_of(const char *file) {
  line_target t;
  if (!file)
    return t;
  if (auto it = s->source_of.find(file); it != s->source_of.end()) {
    t.source = &s->sources[it->second];
    t.page = t.source->file;
  } else if (std::binary_search(s->not_shown.begin(), s->not_shown.end(), file, by_text)) {
    // A source the site does not show: its lines are plain numbers.
  } else if (auto o = s->owner.find(file); o != s->owner.end()) {
    t.page = s->pages[s->module_page[o->second]].file;
  }
  return t;
}

bool has_line(const line_target &t, long n) {
  return t.source && n >= 1 && static_cast<size_t>(n) <= t.source->lines;
}

void append_line_href(const line_target &t, long n) {
  buf.append(t.page);
  if (has_line(t, n)) {
    buf.append("#L");
    num(n);
  }
}

void file_link(const char *file) {
  if (!file) {
    buf.append("None");
    return;
  }
  auto it = s->source_of.find(file);
  if (it == s->source_of.end()) {
    text(file);
    return;
  }
  link_open(s->sources[it->second].file);
  text(file);
  buf.append("</a>");
}

// Line numbers, each a link to its line; numbers that can only link to a whole page
// share one link, which keeps the pages of large code bases small.
void line_links(const char *file, std::span<const int16_t> lines) {
  line_target t = target_of(file);
  bool open = false;
  for (size_t i = 0; i < lines.size(); i++) {
    long n = lines[i];
    if (i)
      buf.push_back(' ');
    bool own = has_line(t, n);
    if (open && own) {
      buf.append("</a>");
      open = false;
    }
    if (!open && !t.page.empty()) {
      buf.append("<a href=\"");
      append_line_href(t, n);
      buf.append("\">");
      open = !own;
    }
    num(n);
    if (own)
      buf.append("</a>");
  }
  if (open)
    buf.append("</a>");
}

// A definition's line (0 to 65534).
void line_link(const char *file, long n) {
  line_target t = target_of(file);
  if (!t.page.empty()) {
    buf.append("<a href=\"");
    append_line_href(t, n);
    buf.append("\">");
  }
  num(n);
  if (!t.page.empty())
    buf.append("</a>");
}

// ---- pages

void page_start(const std::string &title) {
  buf.append("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n");
  buf.append("<meta name=\"generator\" content=\"TELVO");
  buf.append(" " TELVO_VERSION "\">\n<meta name=\"viewport\" content=\"width=device-width\">\n<title>");
  text(title);
  buf.append(" - TELVO Cross Reference Report</title>\n<link rel=\"stylesheet\" href=\"style.css\">\n</head>\n<body>\n<nav>");
  buf.append("<a href=\"index.html\">Index</a> <span class=\"letters\">");
  for (int b = 0; b < 27; b++) {
    buf.push_back(' ');
    const char *label = b == 26 ? "#" : bucket_label(b);
    if (s->letter_page[b] == SIZE_MAX) {
      buf.append("<span>");
      buf.append(label);
      buf.append("</span>");
    } else {
      link_open(s->pages[s->letter_page[b]].file);
      buf.append(label);
      buf.append("</a>");
    }
  }
  buf.append("</span> <a href=\"index.html#modules\">Modules</a> <a href=\"unresolved.html\">Unresolved</a>");
  if (!s->sources.empty())
    buf.append(" <a href=\"index.html#sources\">Sources</a>");
  buf.append("</nav>\n<main>\n<h1>");
  text(title);
  buf.append("</h1>\n");
}

void page_end() { buf.append("</main>\n</body>\n</html>\n"); }

void begin_page(const std::string &file) {
  out = begin_file(s->dir, file);
  buf.clear();
}

void end_page() {
  out_write(out, buf);
  buf.clear();
  end_output(out);
  out = nullptr;
}

// The references under an entry: one line per group, its legend as in the report.
void references(const symrec *r, int columns) {
  auto groups = grouped_refs(*s->st, r);
  if (groups.empty())
    return;
  buf.append("<tr class=\"refs\"><td colspan=\"");
  buf.append(std::to_string(columns));
  buf.append("\">");
  for (const ref_group &g : groups) {
    buf.append("<div>(SEG=");
    name_link(g.seg);
    if (g.proc) {
      buf.append(", PROC=");
      name_link(g.proc);
    }
    buf.append(", FILE=");
    file_link(g.file);
    buf.append(") ");
    line_links(g.file, g.lines);
    buf.append("</div>");
    flush_some();
  }
  buf.append("</tr>\n");
}

struct column_set {
  const char *heading;
  const char *table; // the class that right-aligns its number columns
  const char *cols; // header cells
  int count;
};

const column_set &columns_of(list_kind k) {
  static const column_set sets[] = {
      {"Global PROCs", "gp", "<th>PROC name</th><th class=\"num\">Addr</th><th>Home file</th><th class=\"num\">Line</th><th>Home segment</th>", 5},
      {"Public symbols", "ps", "<th>Symbol name</th><th class=\"num\">Addr</th><th>Segment</th><th>Defined in</th><th class=\"num\">Line</th>", 5},
      {"PROCs", "mp", "<th>PROC name</th><th class=\"num\">Line</th><th>Home file</th><th>Home segment</th>", 4},
      {"Local symbols", "ml", "<th>Symbol name</th><th class=\"num\">Line</th><th>Home segment</th><th>Home PROC</th>", 4},
      {"Unresolved names", "un", "<th>Name</th>", 1},
  };
  switch (k) {
  case list_kind::global_proc:
    return sets[0];
  case list_kind::public_sym:
    return sets[1];
  case list_kind::module_proc:
    return sets[2];
  case list_kind::local:
    return sets[3];
  default:
    return sets[4];
  }
}

// Cells leave out their end tags, which HTML does not need: a large site is mostly
// table rows. Number columns are right-aligned by the table's class in the stylesheet.
void cell_addr(const symrec *r) {
  buf.append("<td>");
  append_hexaddr(buf, r->addr(), s->cfg->addr_fmt);
}

void cell_file(const symrec *r) {
  buf.append("<td>");
  file_link(r->file());
}

// The line of r's definition, linked to the source line; file is where the definition
// lies (for a definition without a file of its own, the module's name).
void cell_line(const symrec *r, const char *file) {
  buf.append("<td>");
  if (r->line == undefined_line)
    buf.append("65535");
  else
    line_link(file, r->line);
}

void cell_name(const symrec *r) {
  buf.append("<td>");
  name_link(r);
}

void entry(list_kind k, const symrec *r, const char *module_file) {
  buf.append("<tbody id=\"");
  anchor_of(buf, k, r);
  buf.append("\"><tr><th>");
  text(name_of(r));
  const char *home = r->file() ? r->file() : module_file;
  switch (k) {
  case list_kind::global_proc:
    cell_addr(r);
    cell_file(r);
    cell_line(r, home);
    cell_name(r->seg());
    break;
  case list_kind::public_sym:
    cell_addr(r);
    cell_name(r->seg());
    cell_file(r);
    cell_line(r, home);
    break;
  case list_kind::module_proc:
    cell_line(r, home);
    cell_file(r);
    cell_name(r->seg());
    break;
  case list_kind::local:
    cell_line(r, home);
    cell_name(r->seg());
    cell_name(r->proc());
    break;
  case list_kind::unresolved:
  case list_kind::segment: // on the index, written there
    break;
  }
  buf.append("</tr>\n");
  references(r, columns_of(k).count);
  buf.append("</tbody>\n");
}

void parts_nav(size_t pi) {
  const page &p = s->pages[pi];
  bool prev = p.part > 1;
  bool next = pi + 1 < s->pages.size() && s->pages[pi + 1].part > 1 &&
              s->pages[pi + 1].bucket == p.bucket && s->pages[pi + 1].module == p.module;
  if (!prev && !next)
    return;
  buf.append("<p class=\"parts\">Part ");
  buf.append(std::to_string(p.part));
  if (prev) {
    buf.append(" <a href=\"");
    buf.append(s->pages[pi - 1].file);
    buf.append("\">previous part</a>");
  }
  if (next) {
    buf.append(" <a href=\"");
    buf.append(s->pages[pi + 1].file);
    buf.append("\">next part</a>");
  }
  buf.append("</p>\n");
}

void write_list_page(size_t pi) {
  const page &p = s->pages[pi];
  begin_page(p.file);
  page_start(p.title);
  const char *module_file = nullptr;
  if (p.module >= 0) {
    const infile *f = s->modules[static_cast<size_t>(p.module)];
    buf.append("<p>Cross-reference file <code>");
    text(f->path);
    buf.append("</code></p>\n");
    module_file = f->name;
  }
  parts_nav(pi);
  list_kind open_kind{};
  bool open = false;
  for (const auto &[k, r] : p.entries) {
    if (!open || k != open_kind) {
      if (open)
        buf.append("</table>\n");
      const column_set &c = columns_of(k);
      buf.append("<h2>");
      buf.append(c.heading);
      buf.append("</h2>\n<table class=\"");
      buf.append(c.table);
      buf.append("\">\n<thead><tr>");
      buf.append(c.cols);
      buf.append("</tr></thead>\n");
      open = true;
      open_kind = k;
    }
    entry(k, r, module_file);
    flush_some();
  }
  if (open)
    buf.append("</table>\n");
  if (p.module >= 0 && p.entries.empty())
    buf.append("<p>No local PROCs and no local symbols.</p>\n");
  if (p.module < 0 && p.bucket < 0 && p.entries.empty())
    buf.append("<p>Every name that is referenced is defined.</p>\n");
  parts_nav(pi);
  page_end();
  end_page();
}

// Gives the number of lines written in lines.
void write_source_page(const source_page &sp, const std::string &bytes, size_t &lines) {
  begin_page(sp.file);
  page_start(sp.name);
  buf.append("<p>Source file <code>");
  text(sp.found.path);
  buf.append("</code></p>\n<pre class=\"src\">");
  size_t n = 0, pos = 0;
  while (pos < bytes.size()) {
    size_t eol = bytes.find('\n', pos);
    size_t end = eol == std::string::npos ? bytes.size() : eol;
    std::string_view line(bytes.data() + pos, end - pos);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    n++;
    std::string num = std::to_string(n);
    buf.append("<a class=\"ln\" id=\"L");
    buf.append(num);
    buf.append("\" href=\"#L");
    buf.append(num);
    buf.append("\">");
    if (num.size() < 6)
      buf.append(6 - num.size(), ' ');
    buf.append(num);
    buf.append("</a>  ");
    append_html(buf, line, true);
    buf.push_back('\n');
    flush_some();
    pos = end + 1;
  }
  buf.append("</pre>\n");
  page_end();
  lines = n;
  end_page();
}

void write_index() {
  begin_page("index.html");
  const settings &cfg = *s->cfg;
  std::string title = "Cross reference of " + cfg.rptname;
  page_start(title);
  buf.append("<table class=\"run\">\n<tr><th>Date</th><td>");
  buf.append(iso_utc(report_time()));
  buf.append("</td></tr>\n<tr><th>Report</th><td>");
  text(cfg.rptname);
  buf.append("</td></tr>\n<tr><th>Symbol file</th><td>");
  if (cfg.symfile)
    text(cfg.symfile->name);
  else
    buf.append("None");
  buf.append("</td></tr>\n");
  auto count_row = [](const char *label, size_t n) {
    buf.append("<tr><th>");
    buf.append(label);
    buf.append("</th><td class=\"num\">");
    num(n);
    buf.append("</td></tr>\n");
  };
  count_row("Modules", s->modules.size());
  count_row("Segments", s->st->segsyms.live);
  count_row("Global PROCs", s->st->publicprocs.live);
  count_row("Public symbols", s->st->publicsyms.live);
  size_t procs = 0, locals = 0;
  for (const infile *f : s->modules) {
    procs += f->procs.live;
    locals += f->locals.live;
  }
  count_row("Module PROCs", procs);
  count_row("Local symbols", locals);
  count_row("Unresolved names", s->st->unknowns.live);
  count_row("Source files found", s->sources.size());
  buf.append("</table>\n");

  buf.append("<h2 id=\"segments\">Segments</h2>\n<table class=\"sg\">\n<thead><tr><th>Segment name</th><th class=\"num\">Address</th><th>Home file</th><th class=\"num\">Line</th></tr></thead>\n");
  for (const symrec *r : by_name(&s->st->segsyms)) {
    buf.append("<tbody id=\"seg-");
    append_anchor(buf, name_of(r));
    buf.append("\"><tr><th>");
    text(name_of(r));
    cell_addr(r);
    cell_file(r);
    cell_line(r, r->file());
    buf.append("</tr>\n");
    references(r, 4);
    buf.append("</tbody>\n");
    flush_some();
  }
  buf.append("</table>\n<h2 id=\"modules\">Modules</h2>\n<ul>\n");
  for (size_t m = 0; m < s->modules.size(); m++) {
    buf.append("<li><a href=\"");
    buf.append(s->pages[s->module_page[m]].file);
    buf.append("\">");
    text(s->modules[m]->name);
    buf.append("</a></li>\n");
  }
  buf.append("</ul>\n");
  if (!s->sources.empty()) {
    buf.append("<h2 id=\"sources\">Sources</h2>\n<ul>\n");
    for (const source_page &sp : s->sources) {
      buf.append("<li><a href=\"");
      buf.append(sp.file);
      buf.append("\">");
      text(sp.name);
      buf.append("</a></li>\n");
    }
    buf.append("</ul>\n");
  }
  if (!s->not_shown.empty()) {
    buf.append("<h2 id=\"not-shown\">Sources not shown</h2>\n<ul>\n");
    for (const char *name : s->not_shown) {
      buf.append("<li>");
      text(name);
      buf.append(": not found or outside the source folder</li>\n");
    }
    buf.append("</ul>\n");
  }
  page_end();
  end_page();
}

const char stylesheet[] = R"(body { font: 15px/1.4 system-ui, sans-serif; margin: 0; color: #222; background: #fff; }
nav { position: sticky; top: 0; background: #234; color: #ccd; padding: .4em 1em; }
nav a { color: #fff; margin-right: .4em; }
nav .letters a, nav .letters span { margin: 0 .1em; font-family: ui-monospace, monospace; }
nav .letters span { color: #789; }
main { padding: 0 1em 2em; }
h1 { font-size: 1.4em; }
h2 { font-size: 1.15em; margin-top: 1.5em; }
table { border-collapse: collapse; font-family: ui-monospace, monospace; font-size: 14px; }
th, td { text-align: left; padding: .1em .8em .1em 0; vertical-align: top; }
thead th { border-bottom: 1px solid #888; }
tbody:target { background: #ffc; }
tbody tr:first-child th { font-weight: bold; }
td.num, th.num, .gp td:nth-child(2), .gp td:nth-child(4), .ps td:nth-child(2),
.ps td:nth-child(5), .mp td:nth-child(2), .ml td:nth-child(2), .sg td:nth-child(2),
.sg td:nth-child(4) { text-align: right; }
tr.refs td { padding-left: 2em; color: #444; }
tr.refs div { color: #666; }
a { color: #05a; text-decoration: none; }
a:hover { text-decoration: underline; }
pre.src { font: 13px/1.35 ui-monospace, monospace; tab-size: 8; }
a.ln { color: #999; }
a.ln:target { background: #ffc; color: #000; }
.parts { font-style: italic; }
@media print {
  nav, .parts { display: none; }
  body { font-size: 10pt; }
  a { color: inherit; }
  tbody { break-inside: avoid; }
  h2 { break-after: avoid; }
}
)";

} // namespace

void write_html(const settings &cfg, const store &store_) {
  site st;
  st.cfg = &cfg;
  st.st = &store_;
  s = &st;
  for (const infile *f = store_.infiles; f; f = f->next)
    st.modules.push_back(f);
  for (site_source &src : find_site_sources(cfg, store_, &st.not_shown)) {
    source_page sp;
    sp.name = src.name;
    sp.file = "src-" + std::to_string(st.sources.size() + 1) + ".html";
    sp.found = std::move(src);
    st.source_of[sp.name] = st.sources.size();
    st.sources.push_back(std::move(sp));
  }
  find_owners();
  plan_pages();
  check_html_path(cfg); // again, now that runs of this report take turns
  st.dir = begin_output_dir(html_path(cfg));
  begin_page("style.css");
  buf.append(stylesheet);
  end_page();
  if (!cfg.quiet) {
    std::string shown = html_path(cfg);
    upper(&shown); // as the report's line shows its name
    std::printf("Writing HTML site:     %s\n", shown.c_str());
  }
  // Sources first: the line links of every other page need their line counts.
  std::string bytes;
  for (source_page &sp : st.sources) {
    if (!read_source(sp.found, &bytes))
      bytes.clear();
    write_source_page(sp, bytes, sp.lines);
  }
  write_index();
  for (size_t i = 0; i < st.pages.size(); i++)
    write_list_page(i);
  buf.clear();
  buf.shrink_to_fit();
  s = nullptr;
}

} // namespace telvo
