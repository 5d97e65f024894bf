// The HTML site beside the report, a browser for the code base: an index with the run,
// the names by first letter and the modules; every definition, module-local ones too, in
// the name index pages and in the search's index files; the segments, the global PROCs
// and public symbols, each module's own names and the names nothing defines, each with
// its references and the source lines they lie on; and one page per source file found,
// whose names link to their definitions (a long one over several pages). Pages need no
// network; only the search box needs script. The site is planned beside the report and
// written after it, its pages made and written on several threads; equal inputs give
// equal bytes all the same, since only sorted lists reach a page.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/base.h"
#include "output/output.h"

namespace telvo {

namespace {

// A list is cut into parts so that no page passes 2 MB: a page's size is bounded from
// above before it is made (bound_*), and a part takes entries up to page_budget.
constexpr size_t page_budget = 1536 * 1024;
constexpr size_t find_budget = 1024 * 1024; // the search's index files
constexpr size_t file_name_max = 24;         // no page of the site has a longer name
constexpr size_t context_max = 160;          // bytes of a source line shown beside a reference
constexpr size_t refs_open = 30;             // references shown before the rest are folded

enum class list_kind : char {
  global_proc = 'g',
  public_sym = 's',
  module_proc = 'p',
  local = 'l',
  unresolved = 'u',
  segment = 'S', // anchors "seg-"
};

enum class page_kind : char { segments, letter, module, unresolved, names };

struct page {
  std::string file;  // name within the site
  std::string title; // bytes; escaped when written
  page_kind kind;
  int bucket = -1;   // letter and name pages: 0..25 for A..Z, 26 for the rest
  int module = -1;   // module pages: the module's number
  int part = 1;      // 1, 2, ... when a list is cut into several pages
  size_t first = 0;  // the list's first part, in site.pages
  size_t parts = 1;  // how many parts the list has (set on the first part)
  std::vector<std::pair<list_kind, const symrec *>> entries;
  // An entry whose references fill more than a page is cut: each of its pages shows the
  // references from .. to of it (offsets into its references), the first part as the
  // page's last entry, every further part as a page's only one.
  const symrec *split = nullptr;
  uint32_t from = 0, to = 0;
};

struct place {
  uint32_t page; // into site.pages
  list_kind kind;
};

// Listed records to their places: open addressing over the records' places in the
// store's range (rec_ref, never 0), at most half full. A big site holds a few hundred
// thousand, each looked up for every link to it.
class place_map {
public:
  void reserve(const char *base, size_t n) {
    base_ = base;
    size_t cap = 16;
    while (cap < 2 * n)
      cap <<= 1;
    keys_.assign(cap, 0);
    places_.resize(cap);
  }
  void set(const symrec *r, place p) {
    rec_ref k = ref_of(base_, r);
    size_t i = slot(k);
    if (!keys_[i])
      count_++;
    keys_[i] = k;
    places_[i] = p;
  }
  const place *find(const symrec *r) const {
    if (keys_.empty())
      return nullptr;
    size_t i = slot(ref_of(base_, r));
    return keys_[i] ? &places_[i] : nullptr;
  }
  size_t size() const { return count_; }
  template <class Fn> void each(Fn fn) const {
    for (size_t i = 0; i < keys_.size(); i++)
      if (keys_[i])
        fn(rec_at(base_, keys_[i]), places_[i]);
  }

private:
  size_t slot(rec_ref k) const {
    size_t mask = keys_.size() - 1;
    size_t i = (k * 0x9e3779b1u) & mask;
    while (keys_[i] && keys_[i] != k)
      i = (i + 1) & mask;
    return i;
  }
  const char *base_ = nullptr;
  std::vector<rec_ref> keys_;
  std::vector<place> places_;
  size_t count_ = 0;
};

// A name on a line of a source file: defined there or referred to.
struct line_name {
  uint32_t line;
  bool def;
  const symrec *r;
};

struct source_page {
  const char *name; // interned file name
  std::string file; // page within the site
  site_source found; // where it is on disk
  size_t lines = 0;
  std::string bytes;               // the file, kept for the references' context
  std::vector<uint32_t> starts;    // line n is bytes[starts[n-1] .. starts[n]), less its end
  std::vector<line_name> names;    // sorted by line
  std::vector<size_t> modules;     // that define names in it or are named after it
  std::vector<std::pair<size_t, size_t>> included_from; // sources and lines that include it
  // A long file is shown on several pages: part k begins at line part_first[k] (the
  // first at line 1) and is file, then file's stem with "-2", "-3", ...
  std::vector<uint32_t> part_first{1};
  std::string part_file(size_t part) const {
    return part ? file.substr(0, file.size() - 5) + "-" + std::to_string(part + 1) + ".html"
                : file;
  }
  size_t part_of(size_t line) const {
    return static_cast<size_t>(std::upper_bound(part_first.begin(), part_first.end(), line) -
                               part_first.begin()) - 1;
  }
  std::string_view line(size_t n) const { // 1 .. lines
    size_t from = starts[n - 1], to = starts[n];
    while (to > from && (bytes[to - 1] == '\n' || bytes[to - 1] == '\r'))
      to--;
    return std::string_view(bytes).substr(from, to - from);
  }
};

// One row of the search's index.
struct found {
  const symrec *r;
  list_kind kind;
  int module; // -1: none
};

struct site {
  const settings *cfg;
  const store *st;
  std::string dir; // the temporary folder being filled
  std::vector<page> pages;
  place_map where; // listed record to its page
  std::vector<const infile *> modules;
  std::unordered_map<const infile *, size_t> module_number;
  std::vector<size_t> module_page;   // first page of each module
  std::vector<std::vector<size_t>> module_sources; // source files of each module
  size_t letter_page[27];            // first sym- page of each bucket; SIZE_MAX: none
  size_t names_page[27];             // first names- page of each bucket; SIZE_MAX: none
  size_t segments_page = SIZE_MAX;
  size_t unresolved_page = SIZE_MAX;
  std::vector<source_page> sources;  // sorted by name
  std::vector<const char *> missing; // file names whose source is not shown, sorted
  std::unordered_map<const char *, size_t> source_of; // interned name to sources index
  std::unordered_map<const char *, size_t> owner;     // interned name to module number
  std::vector<std::string> legends;  // each reference context's legend, as HTML
  std::vector<std::vector<found>> finds; // the search's index files
  std::vector<int> find_bucket;
  std::vector<uint32_t> ctx_bound; // a bound on each context's legend, as HTML
  std::vector<const source_page *> ctx_source; // each context's source page, or null
  size_t module_name_max = 0;
  size_t source_name_max = 0; // of the sources shown, as HTML
  // For names in source lines that the cross-reference files place on no line: the
  // global names, and each module's own.
  std::unordered_map<std::string_view, const symrec *> global_by_name;
  std::vector<std::unordered_map<std::string_view, const symrec *>> module_names; // with a source
};

// The site being planned or written, and the page one thread is making of it. Planning
// shares one writer among its threads, which touch only the site; each thread that makes
// pages has its own.
struct writer {
  site *s;
  std::string buf;
  // While the sources are measured their parts are not known yet: every link goes to the
  // first part, whose name is the shortest.
  bool measuring = false;
};

void text(writer &w, std::string_view bytes) { append_html(w.buf, bytes); }

void num(writer &w, long n) {
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, n);
  w.buf.append(digits, static_cast<size_t>(res.ptr - digits));
}

// The bytes append_html and append_anchor make of these, without making them.
size_t html_size(std::string_view bytes) {
  size_t n = 0;
  for (unsigned char c : bytes)
    n += c == '"' ? 6 : c == '<' || c == '>' || c == '\'' ? 5 : c == '&' ? 5
         : c >= 0x80 || c < 0x20 || c == 0x7f ? 3 : 1;
  return n;
}

size_t anchor_size(std::string_view bytes) {
  size_t n = 0;
  for (unsigned char c : bytes)
    n += (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'
             ? 1 : 3;
  return n;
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

const char *module_file_of(writer &w, int module) {
  return module >= 0 ? w.s->modules[static_cast<size_t>(module)]->name : nullptr;
}

// ---- where the lines of a file are

// The lines of a file are on its source page; a file not found has none to link to.
const source_page *source_for(writer &w, const char *file) {
  if (!file)
    return nullptr;
  auto it = w.s->source_of.find(file);
  return it == w.s->source_of.end() ? nullptr : &w.s->sources[it->second];
}

// ---- the size of a page, bounded before it is made

// A link to a record: its page and its anchor.
size_t bound_link(const symrec *r) {
  return r ? 20 + file_name_max + anchor_size(name_of(r)) + html_size(name_of(r)) : 4;
}

// Each reference context's legend and source, found once: groups repeat the same places.
void bound_contexts(writer &w) {
  const std::vector<refctx> &ctxs = w.s->st->refs.ctxs;
  w.s->ctx_bound.assign(ctxs.size(), 0);
  w.s->ctx_source.assign(ctxs.size(), nullptr);
  constexpr size_t block = 4096;
  size_t blocks = (ctxs.size() + block - 1) / block;
  parallel_for(blocks, blocks > 1 ? w.s->st->threads.workers() : 1, [&ctxs, &w](size_t b, unsigned) {
    for (size_t c = b * block; c < std::min(ctxs.size(), (b + 1) * block); c++) {
      const refctx &x = ctxs[c];
      w.s->ctx_bound[c] = static_cast<uint32_t>(
          std::min<size_t>(UINT32_MAX, 30 + bound_link(x.seg) + bound_link(x.proc) +
                                           (x.file ? 20 + file_name_max + html_size(x.file) : 4)));
      w.s->ctx_source[c] = source_for(w, x.file);
    }
  });
  for (const infile *f : w.s->modules)
    w.s->module_name_max = std::max(w.s->module_name_max, html_size(f->name));
  for (const source_page &sp : w.s->sources)
    w.s->source_name_max = std::max(w.s->source_name_max, html_size(sp.name));
}

size_t bound_refs(writer &w, const symrec *r) {
  const refstore &rs = w.s->st->refs;
  ref_span span = refs_of(*w.s->st, r);
  size_t n = 0, shown = 0;
  uint32_t ctx = 0;
  const source_page *src = nullptr;
  for (uint32_t k = span.begin; k < span.end; k++) {
    if (k == span.begin || rs.ctx[k] != ctx) {
      ctx = rs.ctx[k];
      src = w.s->ctx_source[ctx];
      n += 24 + w.s->ctx_bound[ctx]; // its line break and its text block
    }
    long line = rs.line[k];
    if (!src) {
      n += 7;
    } else if (line >= 1 && static_cast<size_t>(line) <= src->lines) {
      n += 60 + 2 * file_name_max + w.s->module_name_max + 12 +
           html_size(src->line(static_cast<size_t>(line)).substr(0, context_max));
      shown++;
    } else {
      n += 60 + html_size(src->name);
    }
  }
  if (shown)
    n += 100 + shown / refs_open * 40; // the fold, and the text blocks it cuts
  return n + 40;
}

// Where r's references are cut so that each part of them, after the first's overhead,
// stays within page_budget: the offsets at which the further parts begin.
std::vector<uint32_t> cut_refs(writer &w, const symrec *r, size_t overhead) {
  const refstore &rs = w.s->st->refs;
  ref_span span = refs_of(*w.s->st, r);
  std::vector<uint32_t> cuts;
  size_t n = overhead;
  uint32_t ctx = 0;
  const source_page *src = nullptr;
  for (uint32_t k = span.begin; k < span.end; k++) {
    size_t cost = 2; // the folds
    bool fresh = k == span.begin || rs.ctx[k] != ctx;
    if (fresh) {
      ctx = rs.ctx[k];
      src = w.s->ctx_source[ctx];
    }
    long line = rs.line[k];
    if (!src)
      cost += 7;
    else if (line >= 1 && static_cast<size_t>(line) <= src->lines)
      cost += 60 + 2 * file_name_max + w.s->module_name_max + 12 +
              html_size(src->line(static_cast<size_t>(line)).substr(0, context_max));
    else
      cost += 60 + html_size(src->name);
    size_t legend = 24 + w.s->ctx_bound[ctx];
    if (n + cost + (fresh ? legend : 0) > page_budget && n > overhead) {
      cuts.push_back(k - span.begin);
      n = overhead + legend; // the part begins with its group's legend
    } else if (fresh) {
      n += legend;
    }
    n += cost;
  }
  return cuts;
}

size_t bound_entry(writer &w, const symrec *r) {
  // The name stands in the entry's anchor and heading, and in the titles and links of
  // the source lines that define it.
  return 600 + 3 * html_size(name_of(r)) + anchor_size(name_of(r)) + bound_link(r->seg()) +
         bound_link(r->proc()) + (r->file() ? 2 * html_size(r->file()) : 0) + 2 * file_name_max +
         bound_refs(w, r);
}

// A row of the name index as write_names_page makes it: the name's link, the kind's
// words, the module's link, the home file's and the line's (linked, or marked past the
// end of its file), each with its cell; and a few bytes to spare.
size_t bound_name_row(writer &w, const symrec *r) {
  size_t line = std::max(57 + file_name_max, 72 + w.s->source_name_max);
  return 99 + 3 * file_name_max + anchor_size(name_of(r)) + html_size(name_of(r)) +
         w.s->module_name_max + (r->file() ? html_size(r->file()) : 4) + line + 32;
}

// Appends entries to pages, starting a further part when the current page is full.
struct paginator {
  writer *pw = nullptr; // the site it adds pages to
  std::string stem, title;
  page_kind kind;
  int bucket = -1, module = -1;
  bool list = true; // entries are found here (where); the name index only points to them
  size_t used = 0, first = SIZE_MAX, part = 0;

  void add(list_kind k, const symrec *r, size_t n) {
    if (!part || (used + n > page_budget && used > 0))
      start();
    used += n;
    pw->s->pages.back().entries.push_back({k, r});
    if (list)
      pw->s->where.set(r, {static_cast<uint32_t>(pw->s->pages.size() - 1), k});
    if (list && n > page_budget) {
      // Too many references for one page: they go on over further pages of their own.
      std::vector<uint32_t> cuts = cut_refs(*pw, r, 600 + 3 * html_size(name_of(r)));
      uint32_t count = ref_count(*pw->s->st, r);
      for (size_t i = 0; i <= cuts.size(); i++) {
        if (i)
          start();
        page &p = pw->s->pages.back();
        if (i)
          p.entries.push_back({k, r});
        p.split = r;
        p.from = i ? cuts[i - 1] : 0;
        p.to = i < cuts.size() ? cuts[i] : count;
      }
      used = page_budget; // the next entry begins a page
    }
  }
  void start() {
    part++;
    page p;
    p.file = part == 1 ? stem + ".html" : stem + "-" + std::to_string(part) + ".html";
    p.title = title;
    p.kind = kind;
    p.bucket = bucket;
    p.module = module;
    p.part = static_cast<int>(part);
    if (first == SIZE_MAX)
      first = pw->s->pages.size();
    p.first = first;
    pw->s->pages.push_back(std::move(p));
    pw->s->pages[first].parts = part;
    used = 0;
  }
  // A list with no entries still gets its page.
  size_t finish() {
    if (!part)
      start();
    return first;
  }
};

std::string module_stem(size_t m) { return "mod-" + std::to_string(m + 1); }

// The module a record is defined in: its page's, for a module's own; for a global name,
// the module whose definition of it was read last; -1 for none.
int module_of(writer &w, const symrec *r, int page_module) {
  if (page_module >= 0)
    return page_module;
  const infile *f = defining_module(*w.s->st, r);
  return f ? static_cast<int>(w.s->module_number.find(f)->second) : -1;
}

// One list of the site before it is cut into pages: its entries in order, each with the
// bound of its size.
struct planned_list {
  paginator pg;
  size_t *first_page; // where the list's first page is noted
  std::vector<std::pair<list_kind, const symrec *>> entries;
  std::vector<size_t> bounds;
};

void plan_pages(writer &w) {
  std::fill(std::begin(w.s->letter_page), std::end(w.s->letter_page), SIZE_MAX);
  std::fill(std::begin(w.s->names_page), std::end(w.s->names_page), SIZE_MAX);
  const store &st = *w.s->st;
  // Every table sorted by name, several at once.
  std::vector<const symtab *> tables = {&st.segsyms, &st.publicprocs, &st.publicsyms,
                                        &st.unknowns};
  for (const infile *f : w.s->modules) {
    tables.push_back(&f->procs);
    tables.push_back(&f->locals);
  }
  std::vector<std::vector<const symrec *>> sorted(tables.size());
  parallel_for(tables.size(), w.s->st->threads.workers(),
               [&](size_t i, unsigned) { sorted[i] = by_name(tables[i]); });

  std::vector<planned_list> lists;
  auto list = [&](std::string stem, std::string title, page_kind kind, size_t *first_page) {
    planned_list &l = lists.emplace_back();
    l.pg.pw = &w;
    l.pg.stem = std::move(stem);
    l.pg.title = std::move(title);
    l.pg.kind = kind;
    l.first_page = first_page;
    return &l;
  };
  w.s->module_page.assign(w.s->modules.size(), 0);
  planned_list *l = list("seg", "Segments", page_kind::segments, &w.s->segments_page);
  for (const symrec *r : sorted[0])
    l->entries.push_back({list_kind::segment, r});
  // Letter pages: global PROCs, then public symbols, of each first letter.
  size_t letters = lists.size();
  for (int b = 0; b < 27; b++) {
    l = list(std::string("sym-") + bucket_label(b),
             b == 26 ? "Global names, other" : std::string("Global names, ") + bucket_label(b),
             page_kind::letter, &w.s->letter_page[b]);
    l->pg.bucket = b;
  }
  for (const symrec *r : sorted[1])
    lists[letters + static_cast<size_t>(bucket_of(name_of(r)))].entries.push_back(
        {list_kind::global_proc, r});
  for (const symrec *r : sorted[2])
    lists[letters + static_cast<size_t>(bucket_of(name_of(r)))].entries.push_back(
        {list_kind::public_sym, r});
  for (size_t m = 0; m < w.s->modules.size(); m++) {
    l = list(module_stem(m), std::string("Module ") + w.s->modules[m]->name, page_kind::module,
             &w.s->module_page[m]);
    l->pg.module = static_cast<int>(m);
    for (const symrec *r : sorted[4 + 2 * m])
      l->entries.push_back({list_kind::module_proc, r});
    for (const symrec *r : sorted[5 + 2 * m])
      l->entries.push_back({list_kind::local, r});
  }
  l = list("unresolved", "Unresolved names", page_kind::unresolved, &w.s->unresolved_page);
  for (const symrec *r : sorted[3])
    l->entries.push_back({list_kind::unresolved, r});
  sorted.clear();

  // The bounds, a slice of entries at a time on several threads.
  std::vector<std::pair<planned_list *, size_t>> slices;
  constexpr size_t slice = 1024;
  for (planned_list &pl : lists) {
    pl.bounds.resize(pl.entries.size());
    for (size_t i = 0; i < pl.entries.size(); i += slice)
      slices.push_back({&pl, i});
  }
  parallel_for(slices.size(), w.s->st->threads.workers(), [&](size_t i, unsigned) {
    planned_list &pl = *slices[i].first;
    for (size_t j = slices[i].second; j < std::min(pl.entries.size(), slices[i].second + slice);
         j++)
      pl.bounds[j] = bound_entry(w, pl.entries[j].second);
  });

  size_t records = 0;
  for (const planned_list &pl : lists)
    records += pl.entries.size();
  w.s->where.reserve(w.s->st->range, records);
  for (planned_list &pl : lists) {
    // A letter without global names has no page; every other list has one.
    if (pl.pg.kind == page_kind::letter && pl.entries.empty())
      continue;
    for (size_t j = 0; j < pl.entries.size(); j++)
      pl.pg.add(pl.entries[j].first, pl.entries[j].second, pl.bounds[j]);
    *pl.first_page = pl.pg.finish();
  }
}

// Every definition by first letter, for the name index and the search: rows in name
// order within each bucket.
void plan_names(writer &w) {
  // By bucket, keeping the lists' order (a counting sort), then each bucket by name.
  size_t bucket_start[28] = {};
  for (const page &p : w.s->pages)
    for (const auto &[k, r] : p.entries)
      bucket_start[bucket_of(name_of(r)) + 1]++;
  for (int b = 0; b < 27; b++)
    bucket_start[b + 1] += bucket_start[b];
  std::vector<found> all(bucket_start[27]);
  size_t next[27];
  std::copy(bucket_start, bucket_start + 27, next);
  for (const page &p : w.s->pages)
    for (const auto &[k, r] : p.entries)
      all[next[bucket_of(name_of(r))]++] = {r, k, module_of(w, r, p.module)};
  // Each bucket is a row of runs already in name order (the lists' own), merged pairwise
  // in rounds, every round's merges on several threads: one bucket may hold most names.
  auto before = [](const found &x, const found &y) { return compnames(x.r, y.r) < 0; };
  std::vector<size_t> runs; // where each run begins; runs never span two buckets
  for (int b = 0; b < 27; b++)
    for (size_t j = bucket_start[b]; j < bucket_start[b + 1]; j++)
      if (j == bucket_start[b] || before(all[j], all[j - 1]))
        runs.push_back(j);
  runs.push_back(all.size());
  auto bucket_at = [&](size_t j) { return bucket_of(name_of(all[j].r)); };
  for (;;) {
    // Neighbouring runs of one bucket merge in pairs; an odd one out waits for the next
    // round. Run k is [runs[k], runs[k + 1]).
    std::vector<std::array<size_t, 3>> merges;
    std::vector<size_t> merged;
    size_t count = runs.size() - 1;
    for (size_t k = 0; k < count;) {
      merged.push_back(runs[k]);
      if (k + 1 < count && bucket_at(runs[k]) == bucket_at(runs[k + 1])) {
        merges.push_back({runs[k], runs[k + 1], runs[k + 2]});
        k += 2;
      } else {
        k += 1;
      }
    }
    if (merges.empty())
      break;
    merged.push_back(all.size());
    parallel_for(merges.size(), w.s->st->threads.workers(), [&](size_t m, unsigned) {
      auto at = [&](size_t j) { return all.begin() + static_cast<long>(j); };
      std::inplace_merge(at(merges[m][0]), at(merges[m][1]), at(merges[m][2]), before);
    });
    runs.swap(merged);
  }
  std::vector<uint32_t> row_bound(all.size()), find_bound(all.size());
  parallel_for((all.size() + 1023) / 1024, w.s->st->threads.workers(), [&](size_t slice, unsigned) {
    for (size_t j = slice * 1024; j < std::min(all.size(), slice * 1024 + 1024); j++) {
      std::string_view name = name_of(all[j].r);
      row_bound[j] = static_cast<uint32_t>(std::min<size_t>(UINT32_MAX, bound_name_row(w, all[j].r)));
      find_bound[j] = static_cast<uint32_t>(
          std::min<size_t>(UINT32_MAX, 40 + 6 * name.size() + file_name_max + anchor_size(name)));
    }
  });
  for (int b = 0; b < 27; b++) {
    if (bucket_start[b] == bucket_start[b + 1])
      continue;
    paginator pg;
    pg.pw = &w;
    pg.stem = std::string("names-") + bucket_label(b);
    pg.kind = page_kind::names;
    pg.bucket = b;
    pg.list = false;
    pg.title = b == 26 ? "Every name, other" : std::string("Every name, ") + bucket_label(b);
    size_t bytes = find_budget;
    for (size_t j = bucket_start[b]; j < bucket_start[b + 1]; j++) {
      if (all[j].kind != list_kind::unresolved)
        pg.add(all[j].kind, all[j].r, row_bound[j]);
      if (bytes + find_bound[j] > find_budget) {
        w.s->finds.emplace_back();
        w.s->find_bucket.push_back(b);
        bytes = 0;
      }
      bytes += find_bound[j];
      w.s->finds.back().push_back(all[j]);
    }
    if (pg.part)
      w.s->names_page[b] = pg.finish();
  }
}

// The module a file belongs to by its name: the module of the same base name ("MAIN.ASM"
// and "MAIN.xrf").
void find_owners(writer &w) {
  auto stem = [](std::string_view p) {
    size_t slash = p.find_last_of("/\\");
    if (slash != std::string_view::npos)
      p.remove_prefix(slash + 1);
    std::string st(p.substr(0, p.find('.')));
    upper(&st);
    return st;
  };
  std::unordered_map<std::string, size_t> by_stem;
  for (size_t m = w.s->modules.size(); m-- > 0;)
    by_stem[stem(w.s->modules[m]->name)] = m;
  for (const fnode *n = file_names(*w.s->st); n; n = n->next) {
    auto it = by_stem.find(stem(n->name));
    if (it != by_stem.end())
      w.s->owner[n->name] = it->second;
  }
}

void load_sources(writer &w) {
  parallel_for(w.s->sources.size(), w.s->st->threads.workers(), [&w](size_t i, unsigned) {
    source_page &sp = w.s->sources[i];
    if (!read_source(sp.found, &sp.bytes))
      sp.bytes.clear();
    sp.starts.push_back(0);
    for (size_t pos = 0; pos < sp.bytes.size();) {
      size_t eol = sp.bytes.find('\n', pos);
      pos = eol == std::string::npos ? sp.bytes.size() : eol + 1;
      sp.starts.push_back(static_cast<uint32_t>(pos));
    }
    sp.lines = sp.starts.size() - 1;
  });
}

size_t module_number(writer &w, const infile *f) {
  return w.s->module_number.find(f)->second;
}

const source_page *included(writer &w, std::string_view name, const source_page &from);
bool include_span(std::string_view line, size_t *from, size_t *to);

// Which names stand on which lines of each source, from the definitions and the
// references; and which modules and sources belong together.
void index_sources(writer &w) {
  w.s->module_sources.assign(w.s->modules.size(), {});
  if (w.s->sources.empty())
    return;
  auto add_module = [](source_page &sp, size_t m) {
    if (std::find(sp.modules.begin(), sp.modules.end(), m) == sp.modules.end())
      sp.modules.push_back(m);
  };
  w.s->where.each([&](const symrec *r, const place &pl) {
    if (source_page *sp = const_cast<source_page *>(source_for(w, r->file()))) {
      if (r->line != undefined_line)
        sp->names.push_back({r->line, true, r});
      if (int m = module_of(w, r, w.s->pages[pl.page].module); m >= 0)
        add_module(*sp, static_cast<size_t>(m));
    }
    // An include file belongs to the modules whose references lie in it, too.
    const refstore &rs = w.s->st->refs;
    ref_span span = refs_of(*w.s->st, r);
    const infile *last = nullptr;
    for (uint32_t k = span.begin; k < span.end; k++) {
      source_page *sp = const_cast<source_page *>(w.s->ctx_source[rs.ctx[k]]);
      if (!sp)
        continue;
      if (long line = rs.line[k]; line >= 1 && static_cast<size_t>(line) <= sp->lines)
        sp->names.push_back({static_cast<uint32_t>(line), false, r});
      if (const infile *f = ref_module(*w.s->st, k); f && f != last) {
        last = f;
        add_module(*sp, module_number(w, f));
      }
    }
  });
  const char *base = w.s->st->range;
  for (size_t i = 0; i < w.s->sources.size(); i++) {
    source_page &sp = w.s->sources[i];
    if (auto o = w.s->owner.find(sp.name); o != w.s->owner.end())
      add_module(sp, o->second);
    std::sort(sp.modules.begin(), sp.modules.end());
    for (size_t m : sp.modules)
      w.s->module_sources[m].push_back(i);
    std::sort(sp.names.begin(), sp.names.end(), [base](const line_name &a, const line_name &b) {
      if (a.line != b.line)
        return a.line < b.line;
      if (a.def != b.def)
        return a.def;
      return ref_of(base, a.r) < ref_of(base, b.r);
    });
    sp.names.erase(std::unique(sp.names.begin(), sp.names.end(),
                               [](const line_name &a, const line_name &b) {
                                 return a.line == b.line && a.def == b.def && a.r == b.r;
                               }),
                   sp.names.end());
  }
  for (size_t i = 0; i < w.s->sources.size(); i++)
    for (size_t n = 1; n <= w.s->sources[i].lines; n++) {
      std::string_view line = w.s->sources[i].line(n);
      size_t from, to;
      if (include_span(line, &from, &to))
        if (const source_page *inc = included(w, line.substr(from, to - from), w.s->sources[i]))
          const_cast<source_page *>(inc)->included_from.push_back({i, n});
    }
  for (const symtab *t : {&w.s->st->segsyms, &w.s->st->publicprocs, &w.s->st->publicsyms})
    for_each_record(t, [&w](const symrec *r) { w.s->global_by_name.emplace(name_of(r), r); });
  // Each module's own names, PROCs first, for the modules that have a source on the site.
  w.s->module_names.resize(w.s->modules.size());
  for (size_t m = 0; m < w.s->modules.size(); m++)
    if (!w.s->module_sources[m].empty())
      for (const symtab *t : {&w.s->modules[m]->procs, &w.s->modules[m]->locals})
        for_each_record(t, [&w, m](const symrec *r) { w.s->module_names[m].emplace(name_of(r), r); });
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

void link_open(writer &w, std::string_view href) {
  w.buf.append("<a href=\"");
  w.buf.append(href);
  w.buf.append("\">");
}

const place *place_of(writer &w, const symrec *r) {
  return w.s->where.find(r);
}

// The link to r's entry, with its references; false when the site holds none.
bool append_href(writer &w, std::string &o, const symrec *r) {
  const place *pl = place_of(w, r);
  if (!pl)
    return false;
  o.append(w.s->pages[pl->page].file);
  o.push_back('#');
  anchor_of(o, pl->kind, r);
  return true;
}

// The definition of r (a segment or any listed record) as a link; a name the site holds
// no definition of as plain text; "None" for none.
void name_link(writer &w, std::string &o, const symrec *r) {
  if (!r) {
    o.append("None");
    return;
  }
  if (!place_of(w, r)) {
    append_html(o, name_of(r));
    return;
  }
  o.append("<a href=\"");
  append_href(w, o, r);
  o.append("\">");
  append_html(o, name_of(r));
  o.append("</a>");
}

void name_link(writer &w, const symrec *r) { name_link(w, w.buf, r); }

const char *kind_words(list_kind k) {
  switch (k) {
  case list_kind::global_proc:
    return "global PROC";
  case list_kind::public_sym:
    return "public symbol";
  case list_kind::module_proc:
    return "PROC";
  case list_kind::local:
    return "local symbol";
  case list_kind::unresolved:
    return "defined nowhere";
  case list_kind::segment:
    return "segment";
  }
  return "";
}

bool has_addr(list_kind k) {
  return k == list_kind::global_proc || k == list_kind::public_sym || k == list_kind::segment;
}

// What a name is, for a link's title: its kind, its module, its address and where it is
// defined ("local symbol of MAIN.xrf, MAIN.ASM line 16").
void describe(writer &w, std::string &o, const symrec *r) {
  const place *pl = place_of(w, r);
  if (!pl)
    return;
  o.append(kind_words(pl->kind));
  if (const char *m = module_file_of(w, module_of(w, r, w.s->pages[pl->page].module))) {
    o.append(" of ");
    append_html(o, m);
  }
  if (has_addr(pl->kind) && w.s->cfg->symfile) {
    o.append(", address ");
    append_hexaddr(o, r->addr(), w.s->cfg->addr_fmt);
  }
  if (r->line != undefined_line && pl->kind != list_kind::unresolved) {
    o.append(", ");
    if (r->file()) {
      append_html(o, r->file());
      o.push_back(' ');
    }
    o.append("line ");
    char digits[8];
    auto res = std::to_chars(digits, digits + sizeof digits, r->line);
    o.append(digits, static_cast<size_t>(res.ptr - digits));
  }
}

void file_link(writer &w, const char *file) {
  if (!file) {
    w.buf.append("None");
    return;
  }
  const source_page *sp = source_for(w, file);
  if (!sp) {
    text(w, file);
    return;
  }
  link_open(w, sp->file);
  text(w, file);
  w.buf.append("</a>");
}

// The link to line n of a source page: the part that holds it.
void append_line_href(writer &w, std::string &o, const source_page &src, size_t n) {
  size_t part = w.measuring ? 0 : src.part_of(n);
  if (part)
    o.append(src.part_file(part));
  else
    o.append(src.file);
  o.append("#L");
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, n);
  o.append(digits, static_cast<size_t>(res.ptr - digits));
}

// A line number of file: a link to the line on its source page; marked when the file is
// shorter; plain when the source was not found.
void line_number(writer &w, const source_page *src, long n) {
  if (!src) {
    num(w, n);
  } else if (n >= 1 && static_cast<size_t>(n) <= src->lines) {
    w.buf.append("<a href=\"");
    append_line_href(w, w.buf, *src, static_cast<size_t>(n));
    w.buf.append("\">");
    num(w, n);
    w.buf.append("</a>");
  } else {
    w.buf.append("<span class=\"past\" title=\"past the end of ");
    text(w, src->name);
    w.buf.append("\">");
    num(w, n);
    w.buf.append("</span>");
  }
}

// Every context's legend, made once: groups repeat the same few thousand places.
void make_legends(writer &w) {
  const std::vector<refctx> &ctxs = w.s->st->refs.ctxs;
  w.s->legends.assign(ctxs.size(), std::string());
  constexpr size_t block = 4096;
  size_t blocks = (ctxs.size() + block - 1) / block;
  parallel_for(blocks, blocks > 1 ? w.s->st->threads.workers() : 1, [&ctxs, &w](size_t b, unsigned) {
    for (size_t c = b * block; c < std::min(ctxs.size(), (b + 1) * block); c++) {
      std::string &o = w.s->legends[c];
      o.append("(SEG=");
      name_link(w, o, ctxs[c].seg);
      if (ctxs[c].proc) {
        o.append(", PROC=");
        name_link(w, o, ctxs[c].proc);
      }
      o.append(", FILE=");
      if (!ctxs[c].file) {
        o.append("None");
      } else if (const source_page *sp = source_for(w, ctxs[c].file)) {
        o.append("<a href=\"");
        o.append(sp->file);
        o.append("\">");
        append_html(o, ctxs[c].file);
        o.append("</a>");
      } else {
        append_html(o, ctxs[c].file);
      }
      o.append(")");
    }
  });
}

// ---- pages

void page_start(writer &w, const std::string &title) {
  w.buf.append("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n");
  w.buf.append("<meta name=\"generator\" content=\"TELVO");
  w.buf.append(" " TELVO_VERSION "\">\n<meta name=\"viewport\" content=\"width=device-width\">\n<title>");
  text(w, title);
  w.buf.append(" - TELVO Cross Reference Report</title>\n<link rel=\"stylesheet\" href=\"style.css\">\n"
             "<script src=\"search.js\" defer></script>\n</head>\n<body>\n<nav>");
  w.buf.append("<a href=\"index.html\">Index</a> <span class=\"letters\">");
  for (int b = 0; b < 27; b++) {
    w.buf.push_back(' ');
    const char *label = b == 26 ? "#" : bucket_label(b);
    if (w.s->names_page[b] == SIZE_MAX) {
      w.buf.append("<span>");
      w.buf.append(label);
      w.buf.append("</span>");
    } else {
      link_open(w, w.s->pages[w.s->names_page[b]].file);
      w.buf.append(label);
      w.buf.append("</a>");
    }
  }
  w.buf.append("</span> <a href=\"seg.html\">Segments</a> <a href=\"index.html#modules\">Modules</a> <a href=\"unresolved.html\">Unresolved</a>");
  if (!w.s->sources.empty() || !w.s->missing.empty())
    w.buf.append(" <a href=\"index.html#sources\">Sources</a>");
  w.buf.append("</nav>\n<main>\n<h1>");
  text(w, title);
  w.buf.append("</h1>\n");
}

void page_end(writer &w) { w.buf.append("</main>\n</body>\n</html>\n"); }

// The module a reference was read from, as its name; null when the run kept none.
const char *module_name_at(writer &w, size_t k) {
  const infile *f = ref_module(*w.s->st, k);
  return f ? f->name : nullptr;
}

// The references under an entry: one line per group, its legend and line numbers as in
// the report; under it, for a file whose source is on the site, each reference with its
// module and the text of its line. Past the first few dozen lines of text the rest is
// folded away.
void references(writer &w, const symrec *r, int columns, uint32_t from, uint32_t to) {
  const store &st = *w.s->st;
  ref_span span = refs_of(st, r);
  to = std::min(to, span.count());
  if (from >= to)
    return;
  ref_groups groups(&st.refs, span.begin + from, to - from);
  w.buf.append("<tr class=\"refs\"><td colspan=\"");
  num(w, columns);
  w.buf.append("\">");
  size_t shown = 0, total = to - from;
  bool folded = false, line_open = false; // a group's line wants a break before the next
  for (const ref_group &g : groups) {
    size_t first = static_cast<size_t>(g.lines.data() - st.refs.line);
    const source_page *src = w.s->ctx_source[st.refs.ctx[first]];
    if (line_open)
      w.buf.append("<br>");
    w.buf.append(w.s->legends[st.refs.ctx[first]]);
    for (int16_t n : g.lines) {
      w.buf.push_back(' ');
      line_number(w, src, n);
    }
    line_open = true;
    if (!src)
      continue;
    bool any = false;
    for (size_t i = 0; i < g.lines.size(); i++) {
      long n = g.lines[i];
      if (n < 1 || static_cast<size_t>(n) > src->lines)
        continue;
      if (shown == refs_open && !folded) {
        if (any)
          w.buf.append("</pre>");
        w.buf.append("<details><summary>");
        num(w, static_cast<long>(total - shown));
        w.buf.append(" more references</summary>");
        folded = true;
        any = false;
      }
      if (!any)
        w.buf.append("<pre class=\"ctx\">");
      any = true;
      line_open = false;
      shown++;
      w.buf.append("<a href=\"");
      append_line_href(w, w.buf, *src, static_cast<size_t>(n));
      w.buf.append("\">");
      char digits[8];
      auto res = std::to_chars(digits, digits + sizeof digits, n);
      size_t width = static_cast<size_t>(res.ptr - digits);
      if (width < 6)
        w.buf.append(6 - width, ' ');
      w.buf.append(digits, width);
      w.buf.append("</a> ");
      if (const char *m = module_name_at(w, first + i)) {
        w.buf.append("<i>");
        text(w, m);
        w.buf.append("</i> ");
      }
      std::string_view line = src->line(static_cast<size_t>(n));
      size_t start = line.find_first_not_of(" \t");
      line.remove_prefix(start == std::string_view::npos ? line.size() : start);
      append_html(w.buf, line.substr(0, context_max));
      if (line.size() > context_max)
        w.buf.append("\xe2\x80\xa6"); // an ellipsis
      w.buf.push_back('\n');
    }
    if (any)
      w.buf.append("</pre>");
  }
  if (folded)
    w.buf.append("</details>");
  w.buf.append("</tr>\n");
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
      {"Segments", "sg", "<th>Segment name</th><th class=\"num\">Address</th><th>Home file</th><th class=\"num\">Line</th>", 4},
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
  case list_kind::unresolved:
    return sets[4];
  case list_kind::segment:
    return sets[5];
  }
  return sets[4];
}

// Cells leave out their end tags, which HTML does not need: a large site is mostly
// table rows. Number columns are right-aligned by the table's class in the stylesheet.
// Without a symbol file there is no address to show.
void cell_addr(writer &w, const symrec *r) {
  w.buf.append("<td>");
  if (w.s->cfg->symfile)
    append_hexaddr(w.buf, r->addr(), w.s->cfg->addr_fmt);
}

void cell_file(writer &w, const symrec *r) {
  w.buf.append("<td>");
  file_link(w, r->file());
}

// The line of r's definition, linked to the source line.
void cell_line(writer &w, const symrec *r) {
  w.buf.append("<td>");
  if (r->line == undefined_line)
    w.buf.append("65535");
  else
    line_number(w, source_for(w, r->file()), r->line);
}

void cell_name(writer &w, const symrec *r) {
  w.buf.append("<td>");
  name_link(w, r);
}

void entry_cells(writer &w, list_kind k, const symrec *r) {
  switch (k) {
  case list_kind::global_proc:
    cell_addr(w, r);
    cell_file(w, r);
    cell_line(w, r);
    cell_name(w, r->seg());
    break;
  case list_kind::public_sym:
    cell_addr(w, r);
    cell_name(w, r->seg());
    cell_file(w, r);
    cell_line(w, r);
    break;
  case list_kind::module_proc:
    cell_line(w, r);
    cell_file(w, r);
    cell_name(w, r->seg());
    break;
  case list_kind::local:
    cell_line(w, r);
    cell_name(w, r->seg());
    cell_name(w, r->proc());
    break;
  case list_kind::segment:
    cell_addr(w, r);
    cell_file(w, r);
    cell_line(w, r);
    break;
  case list_kind::unresolved:
    break;
  }
}

void entry(writer &w, list_kind k, const symrec *r, const page &p) {
  uint32_t from = 0, to = UINT32_MAX;
  if (r == p.split) {
    from = p.from;
    to = p.to;
  }
  if (from) {
    // A further part of an entry's references: its anchor is on the first.
    w.buf.append("<tbody><tr><th>");
    text(w, name_of(r));
    w.buf.append(" (continued)");
  } else {
    w.buf.append("<tbody id=\"");
    anchor_of(w.buf, k, r);
    w.buf.append("\"><tr><th>");
    text(w, name_of(r));
    entry_cells(w, k, r);
  }
  w.buf.append("</tr>\n");
  references(w, r, columns_of(k).count, from, to);
  if (to < ref_count(*w.s->st, r)) {
    w.buf.append("<tr class=\"refs\"><td colspan=\"");
    num(w, columns_of(k).count);
    w.buf.append("\"><a href=\"");
    w.buf.append(w.s->pages[static_cast<size_t>(&p - w.s->pages.data()) + 1].file);
    w.buf.append("\">more references on the next page</a></tr>\n");
  }
  w.buf.append("</tbody>\n");
}

// The first and last names of a part, which label it wherever it is linked.
void part_label(writer &w, const page &p) {
  if (p.entries.empty()) {
    w.buf.append("none");
    return;
  }
  text(w, name_of(p.entries.front().second));
  if (p.entries.size() > 1) {
    w.buf.append(" \xe2\x80\x93 "); // an en dash
    text(w, name_of(p.entries.back().second));
  }
}

// Every part of a list, labelled; the page's own is not a link.
void parts_nav(writer &w, size_t pi) {
  const page &p = w.s->pages[pi];
  const page &head = w.s->pages[p.first];
  if (head.parts < 2)
    return;
  w.buf.append("<p class=\"parts\">Part ");
  num(w, p.part);
  w.buf.append(" of ");
  num(w, static_cast<long>(head.parts));
  w.buf.append(":");
  for (size_t i = p.first; i < p.first + head.parts; i++) {
    w.buf.append(i == p.first ? " " : " | ");
    if (i == pi) {
      w.buf.append("<b>");
      part_label(w, w.s->pages[i]);
      w.buf.append("</b>");
    } else {
      link_open(w, w.s->pages[i].file);
      part_label(w, w.s->pages[i]);
      w.buf.append("</a>");
    }
  }
  w.buf.append("</p>\n");
}

void module_sources_line(writer &w, size_t m) {
  const std::vector<size_t> &srcs = w.s->module_sources[m];
  if (srcs.empty())
    return;
  w.buf.append("<p>Source files:");
  for (size_t i : srcs) {
    w.buf.push_back(' ');
    link_open(w, w.s->sources[i].file);
    text(w, w.s->sources[i].name);
    w.buf.append("</a>");
  }
  w.buf.append("</p>\n");
}

void write_list_page(writer &w, size_t pi) {
  const page &p = w.s->pages[pi];
  page_start(w, p.part > 1 ? p.title + " (part " + std::to_string(p.part) + ")" : p.title);
  if (p.module >= 0) {
    const infile *f = w.s->modules[static_cast<size_t>(p.module)];
    w.buf.append("<p>Cross-reference file <code>");
    text(w, f->path);
    w.buf.append("</code></p>\n");
    module_sources_line(w, static_cast<size_t>(p.module));
  }
  if (p.kind == page_kind::unresolved && p.part == 1 && !p.entries.empty())
    w.buf.append("<p>Names referenced where no definition reaches them: defined nowhere, or "
               "defined only locally in a module read before the reference (a module's own "
               "names are not seen from the others). The report lists them with "
               "-UNRESOLVED.</p>\n");
  parts_nav(w, pi);
  list_kind open_kind{};
  bool open = false;
  for (const auto &[k, r] : p.entries) {
    if (!open || k != open_kind) {
      if (open)
        w.buf.append("</table>\n");
      const column_set &c = columns_of(k);
      w.buf.append("<h2>");
      w.buf.append(c.heading);
      w.buf.append("</h2>\n<table class=\"");
      w.buf.append(c.table);
      w.buf.append("\">\n<thead><tr>");
      w.buf.append(c.cols);
      w.buf.append("</tr></thead>\n");
      open = true;
      open_kind = k;
    }
    entry(w, k, r, p);
  }
  if (open)
    w.buf.append("</table>\n");
  if (p.kind == page_kind::module && p.entries.empty())
    w.buf.append("<p>No local PROCs and no local symbols.</p>\n");
  if (p.kind == page_kind::unresolved && p.entries.empty())
    w.buf.append("<p>Every name that is referenced is defined where the reference can see it.</p>\n");
  if (p.kind == page_kind::segments && p.entries.empty())
    w.buf.append("<p>No segments.</p>\n");
  parts_nav(w, pi);
  page_end(w);
}

// A page of the name index: every definition of one first letter, one row each, linked
// to its entry.
void write_names_page(writer &w, size_t pi) {
  const page &p = w.s->pages[pi];
  page_start(w, p.part > 1 ? p.title + " (part " + std::to_string(p.part) + ")" : p.title);
  parts_nav(w, pi);
  w.buf.append("<table class=\"nx\">\n<thead><tr><th>Name</th><th>Kind</th><th>Module</th>"
             "<th>Defined in</th><th class=\"num\">Line</th></tr></thead>\n<tbody>\n");
  for (const auto &[k, r] : p.entries) {
    w.buf.append("<tr><td>");
    name_link(w, r);
    w.buf.append("<td>");
    w.buf.append(kind_words(k));
    w.buf.append("<td>");
    int m = module_of(w, r, w.s->pages[place_of(w, r)->page].module);
    if (m >= 0) {
      link_open(w, w.s->pages[w.s->module_page[static_cast<size_t>(m)]].file);
      text(w, module_file_of(w, m));
      w.buf.append("</a>");
    }
    w.buf.append("<td>");
    if (r->file())
      file_link(w, r->file());
    w.buf.append("<td>");
    if (r->line != undefined_line)
      line_number(w, source_for(w, r->file()), r->line);
    w.buf.append("</tr>\n");
  }
  w.buf.append("</tbody>\n</table>\n");
  parts_nav(w, pi);
  page_end(w);
}

// ---- source pages

bool name_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '@' || c == '$' || c == '?' || c == '.' || c >= 0x80;
}

// Letter case aside; in file names (paths) a backslash and '/' both separate folders.
bool same_blind(std::string_view a, std::string_view b, bool paths = false) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (paths && x == '\\')
      x = '/';
    if (paths && y == '\\')
      y = '/';
    if (x >= 'a' && x <= 'z')
      x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z')
      y = static_cast<unsigned char>(y - 32);
    if (x != y)
      return false;
  }
  return true;
}

// The source page of a file an INCLUDE or %include line of from names, letter case
// aside: the same name; else the name in from's folder; else the same last part of it.
const source_page *included(writer &w, std::string_view name, const source_page &from) {
  auto last = [](std::string_view p) {
    size_t slash = p.find_last_of("/\\");
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
  };
  std::string_view here(from.name);
  here.remove_suffix(last(here).size());
  std::string beside = std::string(here) + std::string(name);
  for (const std::string_view want : {name, std::string_view(beside)})
    for (const source_page &sp : w.s->sources)
      if (same_blind(sp.name, want, true))
        return &sp;
  for (const source_page &sp : w.s->sources)
    if (same_blind(last(sp.name), last(name), true))
      return &sp;
  return nullptr;
}

// Where a line's INCLUDE names its file: [from, to) of the line; false for any other line.
bool include_span(std::string_view line, size_t *from, size_t *to) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos)
    return false;
  size_t j = i;
  while (j < line.size() && (name_char(static_cast<unsigned char>(line[j])) || line[j] == '%'))
    j++;
  std::string_view word = line.substr(i, j - i);
  if (!same_blind(word, "INCLUDE") && !same_blind(word, "%INCLUDE"))
    return false;
  size_t a = line.find_first_not_of(" \t", j);
  if (a == std::string_view::npos || a == j)
    return false;
  size_t b = a;
  char quote = line[a] == '"' || line[a] == '\'' || line[a] == '<' ? line[a] : 0;
  if (quote) {
    char close = quote == '<' ? '>' : quote;
    a++;
    b = line.find(close, a);
    if (b == std::string_view::npos)
      return false;
  } else {
    while (b < line.size() && line[b] != ' ' && line[b] != '\t' && line[b] != ';')
      b++;
  }
  if (a == b)
    return false;
  *from = a;
  *to = b;
  return true;
}

// The name a word of a source line stands for: one the cross-reference files place on
// that line (names[from, to)), by its exact bytes or else letter case aside; else a global
// name or one of the file's own modules'.
const line_name *name_on_line(const source_page &sp, std::string_view word, size_t from,
                              size_t to) {
  for (size_t i = from; i < to; i++)
    if (name_of(sp.names[i].r) == word)
      return &sp.names[i];
  for (size_t i = from; i < to; i++)
    if (same_blind(name_of(sp.names[i].r), word))
      return &sp.names[i];
  return nullptr;
}

const symrec *name_elsewhere(writer &w, const source_page &sp, std::string_view word) {
  for (size_t m : sp.modules) {
    const auto &own = w.s->module_names[m];
    if (auto it = own.find(word); it != own.end())
      return it->second;
  }
  auto it = w.s->global_by_name.find(word);
  return it == w.s->global_by_name.end() ? nullptr : it->second;
}

// A name of a source line as a link: where it is defined, to its entry and the list of
// its references; elsewhere to its definition's line, or to its entry where that line is
// not on the site.
void source_name(writer &w, std::string_view word, const symrec *r, bool def) {
  w.buf.append("<a href=\"");
  const source_page *home = source_for(w, r->file());
  const place *pl = place_of(w, r);
  bool to_line = !def && home && r->line != undefined_line && r->line >= 1 &&
                 r->line <= home->lines && pl && pl->kind != list_kind::unresolved;
  if (to_line) {
    append_line_href(w, w.buf, *home, r->line);
  } else {
    append_href(w, w.buf, r);
  }
  w.buf.append("\" title=\"");
  if (def)
    w.buf.append("defined here: ");
  describe(w, w.buf, r);
  if (def) {
    w.buf.append("; ");
    uint32_t n = ref_count(*w.s->st, r);
    num(w, n);
    w.buf.append(n == 1 ? " reference" : " references");
  }
  w.buf.append(def ? "\" class=\"def\">" : "\">");
  text(w, word);
  w.buf.append("</a>");
}

// A line of source with its names linked. Quoted text and comments are shown as they
// are, but for the names the cross-reference files place on the line.
void source_line(writer &w, const source_page &sp, std::string_view line, size_t from, size_t to) {
  size_t inc_from = 0, inc_to = 0;
  const source_page *inc = nullptr;
  if (include_span(line, &inc_from, &inc_to))
    inc = included(w, line.substr(inc_from, inc_to - inc_from), sp);
  bool comment = false;
  char quote = 0;
  size_t i = 0;
  while (i < line.size()) {
    if (inc && i == inc_from) {
      link_open(w, inc->file);
      append_html(w.buf, line.substr(inc_from, inc_to - inc_from), true);
      w.buf.append("</a>");
      i = inc_to;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (!name_char(c) || (c >= '0' && c <= '9')) {
      size_t j = i + 1;
      if (c >= '0' && c <= '9')
        while (j < line.size() && name_char(static_cast<unsigned char>(line[j])))
          j++; // a number, or a name glued to one
      if (!comment && !quote && c == ';')
        comment = true;
      else if (!comment && (c == '"' || c == '\''))
        quote = quote == static_cast<char>(c) ? 0 : quote ? quote : static_cast<char>(c);
      append_html(w.buf, line.substr(i, j - i), true);
      i = j;
      continue;
    }
    size_t j = i;
    while (j < line.size() && name_char(static_cast<unsigned char>(line[j])) &&
           !(inc && j == inc_from))
      j++;
    std::string_view word = line.substr(i, j - i);
    const line_name *ln = nullptr;
    const symrec *r = nullptr;
    if (!comment && !quote) {
      ln = name_on_line(sp, word, from, to);
      r = ln ? ln->r : word != "." && word != "$" ? name_elsewhere(w, sp, word) : nullptr;
    }
    if (r)
      source_name(w, word, r, ln && ln->def);
    else
      append_html(w.buf, word, true);
    i = j;
  }
}

// A line of a source page with its number, which links to itself.
void source_page_line(writer &w, const source_page &sp, size_t n, size_t from, size_t to) {
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, n);
  std::string_view number(digits, static_cast<size_t>(res.ptr - digits));
  w.buf.append("<a class=\"ln\" id=\"L");
  w.buf.append(number);
  w.buf.append("\" href=\"#L");
  w.buf.append(number);
  w.buf.append("\">");
  if (number.size() < 6)
    w.buf.append(6 - number.size(), ' ');
  w.buf.append(number);
  w.buf.append("</a>  ");
  source_line(w, sp, sp.line(n), from, to);
  w.buf.push_back('\n');
}

// Where each source's lines are cut into parts: each line made once to measure it, each
// of its links allowed the few bytes by which a part's name may be longer than the
// first's. Several sources at once.
void cut_sources(writer &plan) {
  parallel_for(plan.s->sources.size(), plan.s->st->threads.workers(), [&plan](size_t i, unsigned) {
    writer w{plan.s, {}, true};
    source_page &sp = w.s->sources[i];
    size_t used = 0, at = 0;
    for (size_t n = 1; n <= sp.lines; n++) {
      size_t from = at;
      while (at < sp.names.size() && sp.names[at].line == n)
        at++;
      w.buf.clear();
      source_page_line(w, sp, n, from, at);
      size_t links = 0;
      for (size_t p = w.buf.find("<a "); p != std::string::npos; p = w.buf.find("<a ", p + 3))
        links++;
      size_t cost = w.buf.size() + 12 * links;
      if (used + cost > page_budget && used > 0) {
        sp.part_first.push_back(static_cast<uint32_t>(n));
        used = 0;
      }
      used += cost;
    }
  });
}

void write_source_page(writer &w, size_t job) {
  size_t i = job >> 20, part = job & ((size_t{1} << 20) - 1);
  const source_page &sp = w.s->sources[i];
  size_t parts = sp.part_first.size();
  page_start(w, parts > 1 ? std::string(sp.name) + " (part " + std::to_string(part + 1) + ")"
                       : std::string(sp.name));
  w.buf.append("<p>Source file <code>");
  text(w, sp.found.path);
  w.buf.append("</code>");
  if (!sp.modules.empty()) {
    w.buf.append("; module");
    if (sp.modules.size() > 1)
      w.buf.push_back('s');
    for (size_t m : sp.modules) {
      w.buf.push_back(' ');
      link_open(w, w.s->pages[w.s->module_page[m]].file);
      text(w, w.s->modules[m]->name);
      w.buf.append("</a>");
    }
  }
  w.buf.append("</p>\n");
  if (!sp.included_from.empty()) {
    w.buf.append("<p>Included from");
    for (const auto &[from, n] : sp.included_from) {
      w.buf.append(&from == &sp.included_from.front().first ? " " : ", ");
      w.buf.append("<a href=\"");
      append_line_href(w, w.buf, w.s->sources[from], n);
      w.buf.append("\">");
      text(w, w.s->sources[from].name);
      w.buf.append(" line ");
      num(w, static_cast<long>(n));
      w.buf.append("</a>");
    }
    w.buf.append("</p>\n");
  }
  size_t first = sp.part_first[part];
  size_t last = part + 1 < parts ? sp.part_first[part + 1] - 1 : sp.lines;
  auto parts_bar = [&] {
    if (parts < 2)
      return;
    w.buf.append("<p class=\"parts\">Part ");
    num(w, static_cast<long>(part + 1));
    w.buf.append(" of ");
    num(w, static_cast<long>(parts));
    w.buf.append(":");
    for (size_t k = 0; k < parts; k++) {
      w.buf.append(k ? " | " : " ");
      size_t to = k + 1 < parts ? sp.part_first[k + 1] - 1 : sp.lines;
      std::string label = "lines " + std::to_string(sp.part_first[k]) + "\xe2\x80\x93" +
                          std::to_string(to);
      if (k == part) {
        w.buf.append("<b>");
        w.buf.append(label);
        w.buf.append("</b>");
      } else {
        link_open(w, sp.part_file(k));
        w.buf.append(label);
        w.buf.append("</a>");
      }
    }
    w.buf.append("</p>\n");
  };
  parts_bar();
  // Where a link to a line of another part lands, the search's script moves on to it.
  w.buf.append("<pre class=\"src\"");
  if (parts > 1) {
    w.buf.append(" data-parts=\"");
    for (size_t k = 0; k < parts; k++) {
      if (k)
        w.buf.push_back(' ');
      num(w, static_cast<long>(sp.part_first[k]));
    }
    w.buf.append("\" data-stem=\"");
    w.buf.append(sp.file.substr(0, sp.file.size() - 5));
    w.buf.push_back('"');
  }
  w.buf.push_back('>');
  line_name key{static_cast<uint32_t>(first), true, nullptr};
  size_t at = static_cast<size_t>(
      std::lower_bound(sp.names.begin(), sp.names.end(), key,
                       [](const line_name &a, const line_name &b) { return a.line < b.line; }) -
      sp.names.begin());
  for (size_t n = first; n <= last; n++) {
    size_t from = at;
    while (at < sp.names.size() && sp.names[at].line == n)
      at++;
    source_page_line(w, sp, n, from, at);
  }
  w.buf.append("</pre>\n");
  parts_bar();
  page_end(w);
}

// ---- the index

void write_index(writer &w) {
  const settings &cfg = *w.s->cfg;
  std::string title = "Cross reference of " + cfg.rptname;
  page_start(w, title);
  w.buf.append("<table class=\"run\">\n<tr><th>Date</th><td>");
  w.buf.append(iso_utc(report_time(cfg)));
  w.buf.append("</td></tr>\n<tr><th>Report</th><td>");
  text(w, cfg.rptname);
  w.buf.append("</td></tr>\n<tr><th>Symbol file</th><td>");
  if (cfg.symfile)
    text(w, cfg.symfile->name);
  else
    w.buf.append("None");
  w.buf.append("</td></tr>\n");
  auto count_row = [&w](const char *label, size_t n) {
    w.buf.append("<tr><th>");
    w.buf.append(label);
    w.buf.append("</th><td class=\"num\">");
    num(w, static_cast<long>(n));
    w.buf.append("</td></tr>\n");
  };
  count_row("Modules", w.s->modules.size());
  count_row("Segments", w.s->st->segsyms.live);
  count_row("Global PROCs", w.s->st->publicprocs.live);
  count_row("Public symbols", w.s->st->publicsyms.live);
  size_t procs = 0, locals = 0;
  for (const infile *f : w.s->modules) {
    procs += f->procs.live;
    locals += f->locals.live;
  }
  count_row("Module PROCs", procs);
  count_row("Local symbols", locals);
  count_row("Unresolved names", w.s->st->unknowns.live);
  count_row("Source files found", w.s->sources.size());
  count_row("Source files not found", w.s->missing.size());
  w.buf.append("</table>\n");

  // Each letter's parts, labelled with their first and last names.
  auto letter_parts = [&w](const size_t *first_of) {
    w.buf.append("<table class=\"ix\">\n");
    for (int b = 0; b < 27; b++) {
      if (first_of[b] == SIZE_MAX)
        continue;
      const page &head = w.s->pages[first_of[b]];
      w.buf.append("<tr><th>");
      w.buf.append(b == 26 ? "#" : bucket_label(b));
      w.buf.append("<td>");
      for (size_t i = first_of[b]; i < first_of[b] + head.parts; i++) {
        if (i != first_of[b])
          w.buf.append(" | ");
        link_open(w, w.s->pages[i].file);
        part_label(w, w.s->pages[i]);
        w.buf.append("</a>");
      }
      w.buf.append("</tr>\n");
    }
    w.buf.append("</table>\n");
  };
  w.buf.append("<h2 id=\"names\">Every name</h2>\n<p>Every definition, module-local ones too, "
             "by first letter:</p>\n");
  letter_parts(w.s->names_page);
  w.buf.append("<h2 id=\"globals\">Global PROCs and public symbols</h2>\n");
  letter_parts(w.s->letter_page);

  w.buf.append("<h2 id=\"segments\">Segments</h2>\n<ul>\n");
  for (size_t i = w.s->segments_page; i < w.s->segments_page + w.s->pages[w.s->segments_page].parts;
       i++)
    for (const auto &[k, r] : w.s->pages[i].entries) {
      w.buf.append("<li>");
      name_link(w, r);
      if (cfg.symfile) {
        w.buf.push_back(' ');
        append_hexaddr(w.buf, r->addr(), cfg.addr_fmt);
      }
      w.buf.append("</li>\n");
    }
  w.buf.append("</ul>\n<h2 id=\"modules\">Modules</h2>\n<ul>\n");
  for (size_t m = 0; m < w.s->modules.size(); m++) {
    w.buf.append("<li><a href=\"");
    w.buf.append(w.s->pages[w.s->module_page[m]].file);
    w.buf.append("\">");
    text(w, w.s->modules[m]->name);
    w.buf.append("</a></li>\n");
  }
  w.buf.append("</ul>\n");
  if (!w.s->sources.empty() || !w.s->missing.empty()) {
    w.buf.append("<h2 id=\"sources\">Sources</h2>\n<ul>\n");
    for (const source_page &sp : w.s->sources) {
      w.buf.append("<li><a href=\"");
      w.buf.append(sp.file);
      w.buf.append("\">");
      text(w, sp.name);
      w.buf.append("</a></li>\n");
    }
    w.buf.append("</ul>\n");
    if (!w.s->missing.empty()) {
      w.buf.append("<h2 id=\"not-shown\">Sources not shown</h2>\n<ul>\n");
      for (const char *name : w.s->missing) {
        w.buf.append("<li>");
        text(w, name);
        w.buf.append(": not found or outside the source folder</li>\n");
      }
      w.buf.append("</ul>\n");
    }
  }
  page_end(w);
}

// ---- the search

// A string for a script: the characters a page shows for the bytes (as append_html
// does), written with escapes so that the file is ASCII.
void append_js_string(std::string &o, std::string_view bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string shown;
  o.push_back('"');
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      o.push_back('\\');
      o.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f && c != '<' && c != '>' && c != '&') {
      o.push_back(static_cast<char>(c));
    } else {
      // The code point append_html shows, from its UTF-8.
      shown.clear();
      char one = static_cast<char>(c);
      append_html(shown, std::string_view(&one, 1));
      unsigned u = 0;
      if (shown[0] == '&') {
        u = c;
      } else if (shown.size() == 2) {
        u = (static_cast<unsigned char>(shown[0]) & 0x1fu) << 6 |
            (static_cast<unsigned char>(shown[1]) & 0x3fu);
      } else {
        u = (static_cast<unsigned char>(shown[0]) & 0x0fu) << 12 |
            (static_cast<unsigned char>(shown[1]) & 0x3fu) << 6 |
            (static_cast<unsigned char>(shown[2]) & 0x3fu);
      }
      o.append("\\u");
      for (int shift = 12; shift >= 0; shift -= 4)
        o.push_back(hex[(u >> shift) & 15]);
    }
  }
  o.push_back('"');
}

// One of the search's index files: a script that hands its rows to the search, four
// values a row (name, kind, module number or -1, link).
void write_find_file(writer &w, size_t i) {
  w.buf.append("telvo_found(");
  num(w, static_cast<long>(i));
  w.buf.append(", [\n");
  for (const found &f : w.s->finds[i]) {
    append_js_string(w.buf, name_of(f.r));
    w.buf.append(",\"");
    w.buf.push_back(static_cast<char>(f.kind));
    w.buf.append("\",");
    num(w, f.module);
    w.buf.append(",\"");
    append_href(w, w.buf, f.r);
    w.buf.append("\",\n");
  }
  w.buf.append("0]);\n");
}

std::string find_file(size_t i) { return "find-" + std::to_string(i + 1) + ".js"; }

const char search_code[] = R"((function () {
  var kinds = {g: "global PROC", s: "public symbol", p: "PROC", l: "local symbol",
               u: "defined nowhere", S: "segment"};
  var rows = [], asked = [], box, list, started = 0, pending = 0;
  function bucket(q) {
    var c = q.charCodeAt(0);
    if (c >= 97 && c <= 122) c -= 32;
    return c >= 65 && c <= 90 ? c - 65 : 26;
  }
  function low(t) { return t.replace(/[A-Z]+/g, function (m) { return m.toLowerCase(); }); }
  window.telvo_found = function (n, data) {
    var keys = [];
    for (var i = 0; i + 3 < data.length; i += 4) keys.push(low(data[i]));
    rows[n] = {data: data, keys: keys};
    // Many files may come in at once: one showing for them all.
    if (!pending) pending = setTimeout(function () { pending = 0; show(); }, 0);
  };
  function load(b) {
    for (var i = 0; i < telvo_parts.length; i++)
      if ((b < 0 || telvo_parts[i] === b) && !asked[i]) {
        asked[i] = true;
        var sc = document.createElement("script");
        sc.src = "find-" + (i + 1) + ".js";
        document.head.appendChild(sc);
      }
  }
  // Whether t holds the letters of q in their order.
  function spread(t, q) {
    for (var i = 0, j = 0; j < q.length; i++, j++) {
      i = t.indexOf(q.charAt(j), i);
      if (i < 0) return false;
    }
    return true;
  }
  function show() {
    var q = box.value;
    list.textContent = "";
    if (!q) { list.hidden = true; return; }
    var b = bucket(q), key = low(q), hits = 0, waiting = false;
    function add(d, at) {
      var li = document.createElement("li"), a = document.createElement("a");
      a.href = d[at + 3];
      a.textContent = d[at];
      li.appendChild(a);
      var m = d[at + 2] >= 0 ? " of " + telvo_modules[d[at + 2]] : "";
      li.appendChild(document.createTextNode(" " + kinds[d[at + 1]] + m));
      list.appendChild(li);
      hits++;
    }
    // Names that begin so first, from the typed letter's files alone; then, once those
    // are shown, names that hold what was typed, then names that hold its letters in
    // order, from every file.
    load(b);
    for (var i = 0; i < telvo_parts.length && hits < 50; i++) {
      if (telvo_parts[i] !== b) continue;
      var part = rows[i];
      if (!part) { waiting = true; break; }
      for (var j = 0; j < part.keys.length && hits < 50; j++)
        if (part.keys[j].lastIndexOf(key, 0) === 0) add(part.data, 4 * j);
    }
    if (hits && started) {
      list.setAttribute("data-ms", Math.round(performance.now() - started));
      started = 0;
    }
    if (!waiting && hits < 50) {
      load(-1);
      for (var pass = 0; pass < 2 && hits < 50; pass++)
        for (var i = 0; i < telvo_parts.length && hits < 50; i++) {
          var part = rows[i];
          if (!part) { waiting = true; continue; }
          for (var j = 0; j < part.keys.length && hits < 50; j++) {
            var k = part.keys[j], at = k.indexOf(key);
            if (at === 0) continue;
            if (pass ? at < 0 && spread(k, key) : at > 0) add(part.data, 4 * j);
          }
        }
    }
    if (!hits) {
      var none = document.createElement("li");
      none.textContent = waiting ? "Looking\u2026" : "No name holds those letters.";
      list.appendChild(none);
    } else if (started) {
      list.setAttribute("data-ms", Math.round(performance.now() - started));
      started = 0;
    }
    list.hidden = false;
  }
  function start() {
    var nav = document.querySelector("nav");
    if (!nav) return;
    var form = document.createElement("form");
    form.className = "find";
    box = document.createElement("input");
    box.type = "search";
    box.placeholder = "Find a name";
    box.setAttribute("aria-label", "Find a name");
    box.autocomplete = "off";
    list = document.createElement("ol");
    list.id = "found";
    list.hidden = true;
    form.appendChild(box);
    form.appendChild(list);
    nav.appendChild(form);
    box.addEventListener("input", function () { started = performance.now(); show(); });
    form.addEventListener("submit", function (e) {
      e.preventDefault();
      var first = list.querySelector("a");
      if (first) location.href = first.href;
    });
    box.addEventListener("keydown", function (e) {
      if (e.key === "Escape") { box.value = ""; show(); }
    });
  }
  // A link to a line of a long source file that is on another of its pages (as links
  // made without the site's plan are): on to that page.
  function to_part() {
    var m = /^#L(\d+)$/.exec(location.hash), pre = document.querySelector("pre[data-parts]");
    if (!m || !pre || document.getElementById("L" + m[1])) return;
    var firsts = pre.getAttribute("data-parts").split(" "), n = +m[1], k = 0;
    while (k + 1 < firsts.length && +firsts[k + 1] <= n) k++;
    location.replace(pre.getAttribute("data-stem") + (k ? "-" + (k + 1) : "") + ".html" +
                     location.hash);
  }
  function ready() { to_part(); start(); }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", ready);
  else ready();
})();
)";

void write_search_script(writer &w) {
  w.buf.append("// The search box: names that begin with what is typed, from the find-N.js\n"
             "// files of its first letter, then names that hold it, or its letters in order,\n"
             "// from every file; each loaded as needed (no server needed).\n"
             "var telvo_parts = [");
  for (size_t i = 0; i < w.s->find_bucket.size(); i++) {
    if (i)
      w.buf.push_back(',');
    num(w, w.s->find_bucket[i]);
  }
  w.buf.append("];\nvar telvo_modules = [");
  for (size_t m = 0; m < w.s->modules.size(); m++) {
    if (m)
      w.buf.push_back(',');
    append_js_string(w.buf, w.s->modules[m]->name);
  }
  w.buf.append("];\n");
  w.buf.append(search_code);
}

const char stylesheet[] = R"(body { font: 15px/1.4 system-ui, sans-serif; margin: 0; color: #222; background: #fff; }
html { scroll-padding-top: 4.5em; }
nav { position: sticky; top: 0; z-index: 2; background: #234; color: #ccd; padding: .4em 1em; }
nav a { color: #fff; margin-right: .4em; }
nav .letters a, nav .letters span { margin: 0 .1em; font-family: ui-monospace, monospace; }
nav .letters span { color: #789; }
form.find { display: inline-block; position: relative; margin-left: .5em; }
form.find input { font: inherit; width: 10em; }
#found { position: absolute; left: 0; top: 100%; margin: 0; padding: .3em .6em; list-style: none;
  background: #fff; color: #222; border: 1px solid #888; max-height: 70vh; overflow: auto;
  min-width: 28em; }
#found a { color: #05a; font-family: ui-monospace, monospace; }
main { padding: 0 1em 2em; }
h1 { font-size: 1.4em; }
h2 { font-size: 1.15em; margin-top: 1.5em; }
table { border-collapse: collapse; font-family: ui-monospace, monospace; font-size: 14px; }
th, td { text-align: left; padding: .1em .8em .1em 0; vertical-align: top; }
thead th { border-bottom: 1px solid #888; }
:target { scroll-margin-top: 4.5em; }
tbody:target, tbody:target th, tbody:target td { background: #ffc; }
tbody tr:first-child th { font-weight: bold; }
td.num, th.num, .gp td:nth-child(2), .gp td:nth-child(4), .ps td:nth-child(2),
.ps td:nth-child(5), .mp td:nth-child(2), .ml td:nth-child(2), .sg td:nth-child(2),
.sg td:nth-child(4), .nx td:nth-child(5) { text-align: right; }
tr.refs td { padding-left: 2em; color: #444; }
pre.ctx { margin: 0 0 .3em 1.5em; font: 13px/1.35 ui-monospace, monospace; color: #333; tab-size: 8;
  white-space: pre-wrap; }
pre.ctx i { color: #777; }
details summary { cursor: pointer; color: #05a; margin-left: 1.5em; }
.past { color: #a00; text-decoration: underline dotted; cursor: help; }
a { color: #05a; text-decoration: none; }
a:hover { text-decoration: underline; }
pre.src { font: 13px/1.35 ui-monospace, monospace; tab-size: 8; }
pre.src a { color: inherit; }
pre.src a[title] { color: #05a; }
pre.src a.def { font-weight: bold; }
a.ln { color: #999; }
a.ln:target { background: #fd6; color: #000; }
a.ln:target::after { content: ""; position: absolute; left: 0; right: 0; height: 1.35em;
  background: #ffc; z-index: -1; }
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

struct site_plan {
  site st;
};

void site_plan_done::operator()(site_plan *p) const { delete p; }

namespace {

const source_page *shown_source(const site_plan &plan, const char *file) {
  if (!file)
    return nullptr;
  auto it = plan.st.source_of.find(file);
  return it == plan.st.source_of.end() ? nullptr : &plan.st.sources[it->second];
}

} // namespace

bool site_source_page(const site_plan &plan, const char *file, std::string *page) {
  const source_page *src = shown_source(plan, file);
  if (!src)
    return false;
  *page = src->file;
  return true;
}

bool site_line_href(const site_plan &plan, const char *file, long line, std::string *href) {
  const source_page *src = shown_source(plan, file);
  if (!src || line < 1 || static_cast<size_t>(line) > src->lines)
    return false;
  href->clear();
  writer w{nullptr, {}, false}; // the sources are measured: a line's part is known
  append_line_href(w, *href, *src, static_cast<size_t>(line));
  return true;
}

site_plan_ptr plan_site(const settings &cfg, const store &store_) {
  site_plan_ptr plan(new site_plan);
  site &st = plan->st;
  st.cfg = &cfg;
  st.st = &store_;
  // The site's functions reach it through the writer, on this thread and on those it
  // shares the work with; the report goes on meanwhile without it.
  writer w{&st, {}, false};
  for (const infile *f = store_.infiles; f; f = f->next) {
    st.module_number[f] = st.modules.size();
    st.modules.push_back(f);
  }
  for (site_source &src : find_site_sources(cfg, store_, &st.missing)) {
    source_page sp;
    sp.name = src.name;
    sp.file = "src-" + std::to_string(st.sources.size() + 1) + ".html";
    sp.found = std::move(src);
    st.source_of[sp.name] = st.sources.size();
    st.sources.push_back(std::move(sp));
  }
  std::sort(st.missing.begin(), st.missing.end(),
            [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
  find_owners(w);
  load_sources(w);
  bound_contexts(w);
  plan_pages(w);
  plan_names(w);
  index_sources(w);
  make_legends(w);
  cut_sources(w);
  return plan;
}

void write_html(const settings &cfg, const store &, site_plan_ptr plan) {
  site &st = plan->st;
  check_html_path(cfg); // again, now that runs of this report take turns
  st.dir = cfg.outs->begin_output_dir(html_path(cfg));
  output_file *css = cfg.outs->begin_file(st.dir, "style.css");
  out_write(css, stylesheet);
  end_output(css);
  if (!cfg.quiet) {
    std::string shown = html_path(cfg);
    upper(&shown); // as the report's line shows its name
    std::printf("Writing HTML site:     %s\n", shown.c_str());
  }

  // Every file of the site, made on several threads and written in this order.
  struct job {
    std::string file;
    void (*make)(writer &, size_t);
    size_t arg;
  };
  std::vector<job> jobs;
  jobs.push_back({"search.js", [](writer &w, size_t) { write_search_script(w); }, 0});
  for (size_t i = 0; i < st.finds.size(); i++)
    jobs.push_back({find_file(i), write_find_file, i});
  jobs.push_back({"index.html", [](writer &w, size_t) { write_index(w); }, 0});
  for (size_t i = 0; i < st.pages.size(); i++)
    jobs.push_back({st.pages[i].file,
                    st.pages[i].kind == page_kind::names ? write_names_page : write_list_page, i});
  for (size_t i = 0; i < st.sources.size(); i++)
    for (size_t part = 0; part < st.sources[i].part_first.size(); part++)
      jobs.push_back({st.sources[i].part_file(part), write_source_page, i << 20 | part});

  // Each page is made and written by one thread, several at once: writing a big site is
  // mostly the system's copying of its bytes, which one thread alone would wait for.
  // Pages are begun in any order, and the site's list of its files is sorted.
  parallel_for(jobs.size(), jobs.size() > 8 ? st.st->threads.workers() : 1, [&](size_t i, unsigned) {
    // The page's bytes go in this thread's spare buffer, kept only for its capacity: a
    // big page is not grown again from nothing on every job.
    thread_local std::string spare;
    writer w{&st, std::move(spare), false};
    w.buf.clear();
    jobs[i].make(w, jobs[i].arg);
    output_file *out = cfg.outs->begin_file(st.dir, jobs[i].file);
    out_write(out, w.buf);
    w.buf.clear();
    spare = std::move(w.buf);
    end_output(out);
  });
}

} // namespace telvo
