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
  // For names in source lines that the cross-reference files place on no line: the
  // global names, and each module's own.
  std::unordered_map<std::string_view, const symrec *> global_by_name;
  std::vector<std::unordered_map<std::string_view, const symrec *>> module_names; // with a source
};

site *s;
// The page being made on this thread.
thread_local std::string buf;

void text(std::string_view bytes) { append_html(buf, bytes); }

void num(long n) {
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, n);
  buf.append(digits, static_cast<size_t>(res.ptr - digits));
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

const char *module_file_of(int module) {
  return module >= 0 ? s->modules[static_cast<size_t>(module)]->name : nullptr;
}

// ---- where the lines of a file are

// The lines of a file are on its source page; a file not found has none to link to.
const source_page *source_for(const char *file) {
  if (!file)
    return nullptr;
  auto it = s->source_of.find(file);
  return it == s->source_of.end() ? nullptr : &s->sources[it->second];
}

// ---- the size of a page, bounded before it is made

// A link to a record: its page and its anchor.
size_t bound_link(const symrec *r) {
  return r ? 20 + file_name_max + anchor_size(name_of(r)) + html_size(name_of(r)) : 4;
}

// Each reference context's legend and source, found once: groups repeat the same places.
void bound_contexts() {
  const std::vector<refctx> &ctxs = s->st->refs.ctxs;
  s->ctx_bound.assign(ctxs.size(), 0);
  s->ctx_source.assign(ctxs.size(), nullptr);
  constexpr size_t block = 4096;
  size_t blocks = (ctxs.size() + block - 1) / block;
  parallel_for(blocks, blocks > 1 ? worker_threads() : 1, [&ctxs](size_t b, unsigned) {
    for (size_t c = b * block; c < std::min(ctxs.size(), (b + 1) * block); c++) {
      const refctx &x = ctxs[c];
      s->ctx_bound[c] = static_cast<uint32_t>(
          std::min<size_t>(UINT32_MAX, 30 + bound_link(x.seg) + bound_link(x.proc) +
                                           (x.file ? 20 + file_name_max + html_size(x.file) : 4)));
      s->ctx_source[c] = source_for(x.file);
    }
  });
  for (const infile *f : s->modules)
    s->module_name_max = std::max(s->module_name_max, html_size(f->name));
}

size_t bound_refs(const symrec *r) {
  const refstore &rs = s->st->refs;
  ref_span span = refs_of(*s->st, r);
  size_t n = 0, shown = 0;
  uint32_t ctx = 0;
  const source_page *src = nullptr;
  for (uint32_t k = span.begin; k < span.end; k++) {
    if (k == span.begin || rs.ctx[k] != ctx) {
      ctx = rs.ctx[k];
      src = s->ctx_source[ctx];
      n += 24 + s->ctx_bound[ctx]; // its line break and its text block
    }
    long line = rs.line[k];
    if (!src) {
      n += 7;
    } else if (line >= 1 && static_cast<size_t>(line) <= src->lines) {
      n += 60 + 2 * file_name_max + s->module_name_max + 12 +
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
std::vector<uint32_t> cut_refs(const symrec *r, size_t overhead) {
  const refstore &rs = s->st->refs;
  ref_span span = refs_of(*s->st, r);
  std::vector<uint32_t> cuts;
  size_t n = overhead;
  uint32_t ctx = 0;
  const source_page *src = nullptr;
  for (uint32_t k = span.begin; k < span.end; k++) {
    size_t cost = 2; // the folds
    bool fresh = k == span.begin || rs.ctx[k] != ctx;
    if (fresh) {
      ctx = rs.ctx[k];
      src = s->ctx_source[ctx];
    }
    long line = rs.line[k];
    if (!src)
      cost += 7;
    else if (line >= 1 && static_cast<size_t>(line) <= src->lines)
      cost += 60 + 2 * file_name_max + s->module_name_max + 12 +
              html_size(src->line(static_cast<size_t>(line)).substr(0, context_max));
    else
      cost += 60 + html_size(src->name);
    size_t legend = 24 + s->ctx_bound[ctx];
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

size_t bound_entry(const symrec *r) {
  // The name stands in the entry's anchor and heading, and in the titles and links of
  // the source lines that define it.
  return 600 + 3 * html_size(name_of(r)) + anchor_size(name_of(r)) + bound_link(r->seg()) +
         bound_link(r->proc()) + (r->file() ? 2 * html_size(r->file()) : 0) + 2 * file_name_max +
         bound_refs(r);
}

size_t bound_name_row(const symrec *r) {
  return 300 + 2 * html_size(name_of(r)) + anchor_size(name_of(r)) + 3 * file_name_max +
         (r->file() ? html_size(r->file()) : 0) + 64;
}

// Appends entries to pages, starting a further part when the current page is full.
struct paginator {
  std::string stem, title;
  page_kind kind;
  int bucket = -1, module = -1;
  bool list = true; // entries are found here (where); the name index only points to them
  size_t used = 0, first = SIZE_MAX, part = 0;

  void add(list_kind k, const symrec *r, size_t n) {
    if (!part || (used + n > page_budget && used > 0))
      start();
    used += n;
    s->pages.back().entries.push_back({k, r});
    if (list)
      s->where.set(r, {static_cast<uint32_t>(s->pages.size() - 1), k});
    if (list && n > page_budget) {
      // Too many references for one page: they go on over further pages of their own.
      std::vector<uint32_t> cuts = cut_refs(r, 600 + 3 * html_size(name_of(r)));
      uint32_t count = ref_count(*s->st, r);
      for (size_t i = 0; i <= cuts.size(); i++) {
        if (i)
          start();
        page &p = s->pages.back();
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
      first = s->pages.size();
    p.first = first;
    s->pages.push_back(std::move(p));
    s->pages[first].parts = part;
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
int module_of(const symrec *r, int page_module) {
  if (page_module >= 0)
    return page_module;
  const infile *f = defining_module(*s->st, r);
  return f ? static_cast<int>(s->module_number.find(f)->second) : -1;
}

// One list of the site before it is cut into pages: its entries in order, each with the
// bound of its size.
struct planned_list {
  paginator pg;
  size_t *first_page; // where the list's first page is noted
  std::vector<std::pair<list_kind, const symrec *>> entries;
  std::vector<size_t> bounds;
};

void plan_pages() {
  std::fill(std::begin(s->letter_page), std::end(s->letter_page), SIZE_MAX);
  std::fill(std::begin(s->names_page), std::end(s->names_page), SIZE_MAX);
  const store &st = *s->st;
  // Every table sorted by name, several at once.
  std::vector<const symtab *> tables = {&st.segsyms, &st.publicprocs, &st.publicsyms,
                                        &st.unknowns};
  for (const infile *f : s->modules) {
    tables.push_back(&f->procs);
    tables.push_back(&f->locals);
  }
  std::vector<std::vector<const symrec *>> sorted(tables.size());
  parallel_for(tables.size(), worker_threads(),
               [&](size_t i, unsigned) { sorted[i] = by_name(tables[i]); });

  std::vector<planned_list> lists;
  auto list = [&](std::string stem, std::string title, page_kind kind, size_t *first_page) {
    planned_list &l = lists.emplace_back();
    l.pg.stem = std::move(stem);
    l.pg.title = std::move(title);
    l.pg.kind = kind;
    l.first_page = first_page;
    return &l;
  };
  s->module_page.assign(s->modules.size(), 0);
  planned_list *l = list("seg", "Segments", page_kind::segments, &s->segments_page);
  for (const symrec *r : sorted[0])
    l->entries.push_back({list_kind::segment, r});
  // Letter pages: global PROCs, then public symbols, of each first letter.
  size_t letters = lists.size();
  for (int b = 0; b < 27; b++) {
    l = list(std::string("sym-") + bucket_label(b),
             b == 26 ? "Global names, other" : std::string("Global names, ") + bucket_label(b),
             page_kind::letter, &s->letter_page[b]);
    l->pg.bucket = b;
  }
  for (const symrec *r : sorted[1])
    lists[letters + static_cast<size_t>(bucket_of(name_of(r)))].entries.push_back(
        {list_kind::global_proc, r});
  for (const symrec *r : sorted[2])
    lists[letters + static_cast<size_t>(bucket_of(name_of(r)))].entries.push_back(
        {list_kind::public_sym, r});
  for (size_t m = 0; m < s->modules.size(); m++) {
    l = list(module_stem(m), std::string("Module ") + s->modules[m]->name, page_kind::module,
             &s->module_page[m]);
    l->pg.module = static_cast<int>(m);
    for (const symrec *r : sorted[4 + 2 * m])
      l->entries.push_back({list_kind::module_proc, r});
    for (const symrec *r : sorted[5 + 2 * m])
      l->entries.push_back({list_kind::local, r});
  }
  l = list("unresolved", "Unresolved names", page_kind::unresolved, &s->unresolved_page);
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
  parallel_for(slices.size(), worker_threads(), [&](size_t i, unsigned) {
    planned_list &pl = *slices[i].first;
    for (size_t j = slices[i].second; j < std::min(pl.entries.size(), slices[i].second + slice);
         j++)
      pl.bounds[j] = bound_entry(pl.entries[j].second);
  });

  size_t records = 0;
  for (const planned_list &pl : lists)
    records += pl.entries.size();
  s->where.reserve(s->st->range, records);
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
void plan_names() {
  // By bucket, keeping the lists' order (a counting sort), then each bucket by name.
  size_t bucket_start[28] = {};
  for (const page &p : s->pages)
    for (const auto &[k, r] : p.entries)
      bucket_start[bucket_of(name_of(r)) + 1]++;
  for (int b = 0; b < 27; b++)
    bucket_start[b + 1] += bucket_start[b];
  std::vector<found> all(bucket_start[27]);
  size_t next[27];
  std::copy(bucket_start, bucket_start + 27, next);
  for (const page &p : s->pages)
    for (const auto &[k, r] : p.entries)
      all[next[bucket_of(name_of(r))]++] = {r, k, module_of(r, p.module)};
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
    parallel_for(merges.size(), worker_threads(), [&](size_t m, unsigned) {
      auto at = [&](size_t j) { return all.begin() + static_cast<long>(j); };
      std::inplace_merge(at(merges[m][0]), at(merges[m][1]), at(merges[m][2]), before);
    });
    runs.swap(merged);
  }
  std::vector<uint32_t> row_bound(all.size()), find_bound(all.size());
  parallel_for((all.size() + 1023) / 1024, worker_threads(), [&](size_t slice, unsigned) {
    for (size_t j = slice * 1024; j < std::min(all.size(), slice * 1024 + 1024); j++) {
      std::string_view name = name_of(all[j].r);
      row_bound[j] = static_cast<uint32_t>(std::min<size_t>(UINT32_MAX, bound_name_row(all[j].r)));
      find_bound[j] = static_cast<uint32_t>(
          std::min<size_t>(UINT32_MAX, 40 + 6 * name.size() + file_name_max + anchor_size(name)));
    }
  });
  for (int b = 0; b < 27; b++) {
    if (bucket_start[b] == bucket_start[b + 1])
      continue;
    paginator pg;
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
        s->finds.emplace_back();
        s->find_bucket.push_back(b);
        bytes = 0;
      }
      bytes += find_bound[j];
      s->finds.back().push_back(all[j]);
    }
    if (pg.part)
      s->names_page[b] = pg.finish();
  }
}

// The module a file belongs to by its name: the module of the same base name ("MAIN.ASM"
// and "MAIN.xrf").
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
}

void load_sources() {
  parallel_for(s->sources.size(), worker_threads(), [](size_t i, unsigned) {
    source_page &sp = s->sources[i];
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

size_t module_number(const infile *f) {
  return s->module_number.find(f)->second;
}

const source_page *included(std::string_view name, const source_page &from);
bool include_span(std::string_view line, size_t *from, size_t *to);

// Which names stand on which lines of each source, from the definitions and the
// references; and which modules and sources belong together.
void index_sources() {
  s->module_sources.assign(s->modules.size(), {});
  if (s->sources.empty())
    return;
  auto add_module = [](source_page &sp, size_t m) {
    if (std::find(sp.modules.begin(), sp.modules.end(), m) == sp.modules.end())
      sp.modules.push_back(m);
  };
  s->where.each([&](const symrec *r, const place &pl) {
    if (source_page *sp = const_cast<source_page *>(source_for(r->file()))) {
      if (r->line != undefined_line)
        sp->names.push_back({r->line, true, r});
      if (int m = module_of(r, s->pages[pl.page].module); m >= 0)
        add_module(*sp, static_cast<size_t>(m));
    }
    // An include file belongs to the modules whose references lie in it, too.
    const refstore &rs = s->st->refs;
    ref_span span = refs_of(*s->st, r);
    const infile *last = nullptr;
    for (uint32_t k = span.begin; k < span.end; k++) {
      source_page *sp = const_cast<source_page *>(s->ctx_source[rs.ctx[k]]);
      if (!sp)
        continue;
      if (long line = rs.line[k]; line >= 1 && static_cast<size_t>(line) <= sp->lines)
        sp->names.push_back({static_cast<uint32_t>(line), false, r});
      if (const infile *f = ref_module(*s->st, k); f && f != last) {
        last = f;
        add_module(*sp, module_number(f));
      }
    }
  });
  const char *base = s->st->range;
  for (size_t i = 0; i < s->sources.size(); i++) {
    source_page &sp = s->sources[i];
    if (auto o = s->owner.find(sp.name); o != s->owner.end())
      add_module(sp, o->second);
    std::sort(sp.modules.begin(), sp.modules.end());
    for (size_t m : sp.modules)
      s->module_sources[m].push_back(i);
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
  for (size_t i = 0; i < s->sources.size(); i++)
    for (size_t n = 1; n <= s->sources[i].lines; n++) {
      std::string_view line = s->sources[i].line(n);
      size_t from, to;
      if (include_span(line, &from, &to))
        if (const source_page *inc = included(line.substr(from, to - from), s->sources[i]))
          const_cast<source_page *>(inc)->included_from.push_back({i, n});
    }
  for (const symtab *t : {&s->st->segsyms, &s->st->publicprocs, &s->st->publicsyms})
    for_each_record(t, [](const symrec *r) { s->global_by_name.emplace(name_of(r), r); });
  // Each module's own names, PROCs first, for the modules that have a source on the site.
  s->module_names.resize(s->modules.size());
  for (size_t m = 0; m < s->modules.size(); m++)
    if (!s->module_sources[m].empty())
      for (const symtab *t : {&s->modules[m]->procs, &s->modules[m]->locals})
        for_each_record(t, [m](const symrec *r) { s->module_names[m].emplace(name_of(r), r); });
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

const place *place_of(const symrec *r) {
  return s->where.find(r);
}

// The link to r's entry, with its references; false when the site holds none.
bool append_href(std::string &o, const symrec *r) {
  const place *pl = place_of(r);
  if (!pl)
    return false;
  o.append(s->pages[pl->page].file);
  o.push_back('#');
  anchor_of(o, pl->kind, r);
  return true;
}

// The definition of r (a segment or any listed record) as a link; a name the site holds
// no definition of as plain text; "None" for none.
void name_link(std::string &o, const symrec *r) {
  if (!r) {
    o.append("None");
    return;
  }
  if (!place_of(r)) {
    append_html(o, name_of(r));
    return;
  }
  o.append("<a href=\"");
  append_href(o, r);
  o.append("\">");
  append_html(o, name_of(r));
  o.append("</a>");
}

void name_link(const symrec *r) { name_link(buf, r); }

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
void describe(std::string &o, const symrec *r) {
  const place *pl = place_of(r);
  if (!pl)
    return;
  o.append(kind_words(pl->kind));
  if (const char *m = module_file_of(module_of(r, s->pages[pl->page].module))) {
    o.append(" of ");
    append_html(o, m);
  }
  if (has_addr(pl->kind) && s->cfg->symfile) {
    o.append(", address ");
    append_hexaddr(o, r->addr(), s->cfg->addr_fmt);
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

void file_link(const char *file) {
  if (!file) {
    buf.append("None");
    return;
  }
  const source_page *sp = source_for(file);
  if (!sp) {
    text(file);
    return;
  }
  link_open(sp->file);
  text(file);
  buf.append("</a>");
}

// While the sources are measured their parts are not known yet: every link goes to the
// first part, whose name is the shortest.
thread_local bool measuring = false;

// The link to line n of a source page: the part that holds it.
void append_line_href(std::string &o, const source_page &src, size_t n) {
  size_t part = measuring ? 0 : src.part_of(n);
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
void line_number(const source_page *src, long n) {
  if (!src) {
    num(n);
  } else if (n >= 1 && static_cast<size_t>(n) <= src->lines) {
    buf.append("<a href=\"");
    append_line_href(buf, *src, static_cast<size_t>(n));
    buf.append("\">");
    num(n);
    buf.append("</a>");
  } else {
    buf.append("<span class=\"past\" title=\"past the end of ");
    text(src->name);
    buf.append("\">");
    num(n);
    buf.append("</span>");
  }
}

// Every context's legend, made once: groups repeat the same few thousand places.
void make_legends() {
  const std::vector<refctx> &ctxs = s->st->refs.ctxs;
  s->legends.assign(ctxs.size(), std::string());
  constexpr size_t block = 4096;
  size_t blocks = (ctxs.size() + block - 1) / block;
  parallel_for(blocks, blocks > 1 ? worker_threads() : 1, [&ctxs](size_t b, unsigned) {
    for (size_t c = b * block; c < std::min(ctxs.size(), (b + 1) * block); c++) {
      std::string &o = s->legends[c];
      o.append("(SEG=");
      name_link(o, ctxs[c].seg);
      if (ctxs[c].proc) {
        o.append(", PROC=");
        name_link(o, ctxs[c].proc);
      }
      o.append(", FILE=");
      if (!ctxs[c].file) {
        o.append("None");
      } else if (const source_page *sp = source_for(ctxs[c].file)) {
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

void page_start(const std::string &title) {
  buf.append("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n");
  buf.append("<meta name=\"generator\" content=\"TELVO");
  buf.append(" " TELVO_VERSION "\">\n<meta name=\"viewport\" content=\"width=device-width\">\n<title>");
  text(title);
  buf.append(" - TELVO Cross Reference Report</title>\n<link rel=\"stylesheet\" href=\"style.css\">\n"
             "<script src=\"search.js\" defer></script>\n</head>\n<body>\n<nav>");
  buf.append("<a href=\"index.html\">Index</a> <span class=\"letters\">");
  for (int b = 0; b < 27; b++) {
    buf.push_back(' ');
    const char *label = b == 26 ? "#" : bucket_label(b);
    if (s->names_page[b] == SIZE_MAX) {
      buf.append("<span>");
      buf.append(label);
      buf.append("</span>");
    } else {
      link_open(s->pages[s->names_page[b]].file);
      buf.append(label);
      buf.append("</a>");
    }
  }
  buf.append("</span> <a href=\"seg.html\">Segments</a> <a href=\"index.html#modules\">Modules</a> <a href=\"unresolved.html\">Unresolved</a>");
  if (!s->sources.empty() || !s->missing.empty())
    buf.append(" <a href=\"index.html#sources\">Sources</a>");
  buf.append("</nav>\n<main>\n<h1>");
  text(title);
  buf.append("</h1>\n");
}

void page_end() { buf.append("</main>\n</body>\n</html>\n"); }

// The module a reference was read from, as its name; null when the run kept none.
const char *module_name_at(size_t k) {
  const infile *f = ref_module(*s->st, k);
  return f ? f->name : nullptr;
}

// The references under an entry: one line per group, its legend and line numbers as in
// the report; under it, for a file whose source is on the site, each reference with its
// module and the text of its line. Past the first few dozen lines of text the rest is
// folded away.
void references(const symrec *r, int columns, uint32_t from, uint32_t to) {
  const store &st = *s->st;
  ref_span span = refs_of(st, r);
  to = std::min(to, span.count());
  if (from >= to)
    return;
  ref_groups groups(&st.refs, span.begin + from, to - from);
  buf.append("<tr class=\"refs\"><td colspan=\"");
  num(columns);
  buf.append("\">");
  size_t shown = 0, total = to - from;
  bool folded = false, line_open = false; // a group's line wants a break before the next
  for (const ref_group &g : groups) {
    size_t first = static_cast<size_t>(g.lines.data() - st.refs.line);
    const source_page *src = s->ctx_source[st.refs.ctx[first]];
    if (line_open)
      buf.append("<br>");
    buf.append(s->legends[st.refs.ctx[first]]);
    for (int16_t n : g.lines) {
      buf.push_back(' ');
      line_number(src, n);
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
          buf.append("</pre>");
        buf.append("<details><summary>");
        num(static_cast<long>(total - shown));
        buf.append(" more references</summary>");
        folded = true;
        any = false;
      }
      if (!any)
        buf.append("<pre class=\"ctx\">");
      any = true;
      line_open = false;
      shown++;
      buf.append("<a href=\"");
      append_line_href(buf, *src, static_cast<size_t>(n));
      buf.append("\">");
      char digits[8];
      auto res = std::to_chars(digits, digits + sizeof digits, n);
      size_t width = static_cast<size_t>(res.ptr - digits);
      if (width < 6)
        buf.append(6 - width, ' ');
      buf.append(digits, width);
      buf.append("</a> ");
      if (const char *m = module_name_at(first + i)) {
        buf.append("<i>");
        text(m);
        buf.append("</i> ");
      }
      std::string_view line = src->line(static_cast<size_t>(n));
      size_t start = line.find_first_not_of(" \t");
      line.remove_prefix(start == std::string_view::npos ? line.size() : start);
      append_html(buf, line.substr(0, context_max));
      if (line.size() > context_max)
        buf.append("\xe2\x80\xa6"); // an ellipsis
      buf.push_back('\n');
    }
    if (any)
      buf.append("</pre>");
  }
  if (folded)
    buf.append("</details>");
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
void cell_addr(const symrec *r) {
  buf.append("<td>");
  if (s->cfg->symfile)
    append_hexaddr(buf, r->addr(), s->cfg->addr_fmt);
}

void cell_file(const symrec *r) {
  buf.append("<td>");
  file_link(r->file());
}

// The line of r's definition, linked to the source line.
void cell_line(const symrec *r) {
  buf.append("<td>");
  if (r->line == undefined_line)
    buf.append("65535");
  else
    line_number(source_for(r->file()), r->line);
}

void cell_name(const symrec *r) {
  buf.append("<td>");
  name_link(r);
}

void entry_cells(list_kind k, const symrec *r) {
  switch (k) {
  case list_kind::global_proc:
    cell_addr(r);
    cell_file(r);
    cell_line(r);
    cell_name(r->seg());
    break;
  case list_kind::public_sym:
    cell_addr(r);
    cell_name(r->seg());
    cell_file(r);
    cell_line(r);
    break;
  case list_kind::module_proc:
    cell_line(r);
    cell_file(r);
    cell_name(r->seg());
    break;
  case list_kind::local:
    cell_line(r);
    cell_name(r->seg());
    cell_name(r->proc());
    break;
  case list_kind::segment:
    cell_addr(r);
    cell_file(r);
    cell_line(r);
    break;
  case list_kind::unresolved:
    break;
  }
}

void entry(list_kind k, const symrec *r, const page &p) {
  uint32_t from = 0, to = UINT32_MAX;
  if (r == p.split) {
    from = p.from;
    to = p.to;
  }
  if (from) {
    // A further part of an entry's references: its anchor is on the first.
    buf.append("<tbody><tr><th>");
    text(name_of(r));
    buf.append(" (continued)");
  } else {
    buf.append("<tbody id=\"");
    anchor_of(buf, k, r);
    buf.append("\"><tr><th>");
    text(name_of(r));
    entry_cells(k, r);
  }
  buf.append("</tr>\n");
  references(r, columns_of(k).count, from, to);
  if (to < ref_count(*s->st, r)) {
    buf.append("<tr class=\"refs\"><td colspan=\"");
    num(columns_of(k).count);
    buf.append("\"><a href=\"");
    buf.append(s->pages[static_cast<size_t>(&p - s->pages.data()) + 1].file);
    buf.append("\">more references on the next page</a></tr>\n");
  }
  buf.append("</tbody>\n");
}

// The first and last names of a part, which label it wherever it is linked.
void part_label(const page &p) {
  if (p.entries.empty()) {
    buf.append("none");
    return;
  }
  text(name_of(p.entries.front().second));
  if (p.entries.size() > 1) {
    buf.append(" \xe2\x80\x93 "); // an en dash
    text(name_of(p.entries.back().second));
  }
}

// Every part of a list, labelled; the page's own is not a link.
void parts_nav(size_t pi) {
  const page &p = s->pages[pi];
  const page &head = s->pages[p.first];
  if (head.parts < 2)
    return;
  buf.append("<p class=\"parts\">Part ");
  num(p.part);
  buf.append(" of ");
  num(static_cast<long>(head.parts));
  buf.append(":");
  for (size_t i = p.first; i < p.first + head.parts; i++) {
    buf.append(i == p.first ? " " : " | ");
    if (i == pi) {
      buf.append("<b>");
      part_label(s->pages[i]);
      buf.append("</b>");
    } else {
      link_open(s->pages[i].file);
      part_label(s->pages[i]);
      buf.append("</a>");
    }
  }
  buf.append("</p>\n");
}

void module_sources_line(size_t m) {
  const std::vector<size_t> &srcs = s->module_sources[m];
  if (srcs.empty())
    return;
  buf.append("<p>Source files:");
  for (size_t i : srcs) {
    buf.push_back(' ');
    link_open(s->sources[i].file);
    text(s->sources[i].name);
    buf.append("</a>");
  }
  buf.append("</p>\n");
}

void write_list_page(size_t pi) {
  const page &p = s->pages[pi];
  page_start(p.part > 1 ? p.title + " (part " + std::to_string(p.part) + ")" : p.title);
  if (p.module >= 0) {
    const infile *f = s->modules[static_cast<size_t>(p.module)];
    buf.append("<p>Cross-reference file <code>");
    text(f->path);
    buf.append("</code></p>\n");
    module_sources_line(static_cast<size_t>(p.module));
  }
  if (p.kind == page_kind::unresolved && p.part == 1 && !p.entries.empty())
    buf.append("<p>Names referenced where no definition reaches them: defined nowhere, or "
               "defined only locally in a module read before the reference (a module's own "
               "names are not seen from the others). The report lists them with "
               "-UNRESOLVED.</p>\n");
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
    entry(k, r, p);
  }
  if (open)
    buf.append("</table>\n");
  if (p.kind == page_kind::module && p.entries.empty())
    buf.append("<p>No local PROCs and no local symbols.</p>\n");
  if (p.kind == page_kind::unresolved && p.entries.empty())
    buf.append("<p>Every name that is referenced is defined where the reference can see it.</p>\n");
  if (p.kind == page_kind::segments && p.entries.empty())
    buf.append("<p>No segments.</p>\n");
  parts_nav(pi);
  page_end();
}

// A page of the name index: every definition of one first letter, one row each, linked
// to its entry.
void write_names_page(size_t pi) {
  const page &p = s->pages[pi];
  page_start(p.part > 1 ? p.title + " (part " + std::to_string(p.part) + ")" : p.title);
  parts_nav(pi);
  buf.append("<table class=\"nx\">\n<thead><tr><th>Name</th><th>Kind</th><th>Module</th>"
             "<th>Defined in</th><th class=\"num\">Line</th></tr></thead>\n<tbody>\n");
  for (const auto &[k, r] : p.entries) {
    buf.append("<tr><td>");
    name_link(r);
    buf.append("<td>");
    buf.append(kind_words(k));
    buf.append("<td>");
    int m = module_of(r, s->pages[place_of(r)->page].module);
    if (m >= 0) {
      link_open(s->pages[s->module_page[static_cast<size_t>(m)]].file);
      text(module_file_of(m));
      buf.append("</a>");
    }
    buf.append("<td>");
    if (r->file())
      file_link(r->file());
    buf.append("<td>");
    if (r->line != undefined_line)
      line_number(source_for(r->file()), r->line);
    buf.append("</tr>\n");
  }
  buf.append("</tbody>\n</table>\n");
  parts_nav(pi);
  page_end();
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
const source_page *included(std::string_view name, const source_page &from) {
  auto last = [](std::string_view p) {
    size_t slash = p.find_last_of("/\\");
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
  };
  std::string_view here(from.name);
  here.remove_suffix(last(here).size());
  std::string beside = std::string(here) + std::string(name);
  for (const std::string_view want : {name, std::string_view(beside)})
    for (const source_page &sp : s->sources)
      if (same_blind(sp.name, want, true))
        return &sp;
  for (const source_page &sp : s->sources)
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

const symrec *name_elsewhere(const source_page &sp, std::string_view word) {
  for (size_t m : sp.modules) {
    const auto &own = s->module_names[m];
    if (auto it = own.find(word); it != own.end())
      return it->second;
  }
  auto it = s->global_by_name.find(word);
  return it == s->global_by_name.end() ? nullptr : it->second;
}

// A name of a source line as a link: where it is defined, to its entry and the list of
// its references; elsewhere to its definition's line, or to its entry where that line is
// not on the site.
void source_name(std::string_view word, const symrec *r, bool def) {
  buf.append("<a href=\"");
  const source_page *home = source_for(r->file());
  const place *pl = place_of(r);
  bool to_line = !def && home && r->line != undefined_line && r->line >= 1 &&
                 r->line <= home->lines && pl && pl->kind != list_kind::unresolved;
  if (to_line) {
    append_line_href(buf, *home, r->line);
  } else {
    append_href(buf, r);
  }
  buf.append("\" title=\"");
  if (def)
    buf.append("defined here: ");
  describe(buf, r);
  if (def) {
    buf.append("; ");
    uint32_t n = ref_count(*s->st, r);
    num(n);
    buf.append(n == 1 ? " reference" : " references");
  }
  buf.append(def ? "\" class=\"def\">" : "\">");
  text(word);
  buf.append("</a>");
}

// A line of source with its names linked. Quoted text and comments are shown as they
// are, but for the names the cross-reference files place on the line.
void source_line(const source_page &sp, std::string_view line, size_t from, size_t to) {
  size_t inc_from = 0, inc_to = 0;
  const source_page *inc = nullptr;
  if (include_span(line, &inc_from, &inc_to))
    inc = included(line.substr(inc_from, inc_to - inc_from), sp);
  bool comment = false;
  char quote = 0;
  size_t i = 0;
  while (i < line.size()) {
    if (inc && i == inc_from) {
      link_open(inc->file);
      append_html(buf, line.substr(inc_from, inc_to - inc_from), true);
      buf.append("</a>");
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
      append_html(buf, line.substr(i, j - i), true);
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
      r = ln ? ln->r : word != "." && word != "$" ? name_elsewhere(sp, word) : nullptr;
    }
    if (r)
      source_name(word, r, ln && ln->def);
    else
      append_html(buf, word, true);
    i = j;
  }
}

// A line of a source page with its number, which links to itself.
void source_page_line(const source_page &sp, size_t n, size_t from, size_t to) {
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, n);
  std::string_view number(digits, static_cast<size_t>(res.ptr - digits));
  buf.append("<a class=\"ln\" id=\"L");
  buf.append(number);
  buf.append("\" href=\"#L");
  buf.append(number);
  buf.append("\">");
  if (number.size() < 6)
    buf.append(6 - number.size(), ' ');
  buf.append(number);
  buf.append("</a>  ");
  source_line(sp, sp.line(n), from, to);
  buf.push_back('\n');
}

// Where each source's lines are cut into parts: each line made once to measure it, each
// of its links allowed the few bytes by which a part's name may be longer than the
// first's. Several sources at once.
void cut_sources() {
  parallel_for(s->sources.size(), worker_threads(), [](size_t i, unsigned) {
    source_page &sp = s->sources[i];
    measuring = true;
    size_t used = 0, at = 0;
    for (size_t n = 1; n <= sp.lines; n++) {
      size_t from = at;
      while (at < sp.names.size() && sp.names[at].line == n)
        at++;
      buf.clear();
      source_page_line(sp, n, from, at);
      size_t links = 0;
      for (size_t p = buf.find("<a "); p != std::string::npos; p = buf.find("<a ", p + 3))
        links++;
      size_t cost = buf.size() + 12 * links;
      if (used + cost > page_budget && used > 0) {
        sp.part_first.push_back(static_cast<uint32_t>(n));
        used = 0;
      }
      used += cost;
    }
    buf.clear();
    measuring = false;
  });
}

void write_source_page(size_t job) {
  size_t i = job >> 20, part = job & ((size_t{1} << 20) - 1);
  const source_page &sp = s->sources[i];
  size_t parts = sp.part_first.size();
  page_start(parts > 1 ? std::string(sp.name) + " (part " + std::to_string(part + 1) + ")"
                       : std::string(sp.name));
  buf.append("<p>Source file <code>");
  text(sp.found.path);
  buf.append("</code>");
  if (!sp.modules.empty()) {
    buf.append("; module");
    if (sp.modules.size() > 1)
      buf.push_back('s');
    for (size_t m : sp.modules) {
      buf.push_back(' ');
      link_open(s->pages[s->module_page[m]].file);
      text(s->modules[m]->name);
      buf.append("</a>");
    }
  }
  buf.append("</p>\n");
  if (!sp.included_from.empty()) {
    buf.append("<p>Included from");
    for (const auto &[from, n] : sp.included_from) {
      buf.append(&from == &sp.included_from.front().first ? " " : ", ");
      buf.append("<a href=\"");
      append_line_href(buf, s->sources[from], n);
      buf.append("\">");
      text(s->sources[from].name);
      buf.append(" line ");
      num(static_cast<long>(n));
      buf.append("</a>");
    }
    buf.append("</p>\n");
  }
  size_t first = sp.part_first[part];
  size_t last = part + 1 < parts ? sp.part_first[part + 1] - 1 : sp.lines;
  auto parts_bar = [&] {
    if (parts < 2)
      return;
    buf.append("<p class=\"parts\">Part ");
    num(static_cast<long>(part + 1));
    buf.append(" of ");
    num(static_cast<long>(parts));
    buf.append(":");
    for (size_t k = 0; k < parts; k++) {
      buf.append(k ? " | " : " ");
      size_t to = k + 1 < parts ? sp.part_first[k + 1] - 1 : sp.lines;
      std::string label = "lines " + std::to_string(sp.part_first[k]) + "\xe2\x80\x93" +
                          std::to_string(to);
      if (k == part) {
        buf.append("<b>");
        buf.append(label);
        buf.append("</b>");
      } else {
        link_open(sp.part_file(k));
        buf.append(label);
        buf.append("</a>");
      }
    }
    buf.append("</p>\n");
  };
  parts_bar();
  // Where a link to a line of another part lands, the search's script moves on to it.
  buf.append("<pre class=\"src\"");
  if (parts > 1) {
    buf.append(" data-parts=\"");
    for (size_t k = 0; k < parts; k++) {
      if (k)
        buf.push_back(' ');
      num(static_cast<long>(sp.part_first[k]));
    }
    buf.append("\" data-stem=\"");
    buf.append(sp.file.substr(0, sp.file.size() - 5));
    buf.push_back('"');
  }
  buf.push_back('>');
  line_name key{static_cast<uint32_t>(first), true, nullptr};
  size_t at = static_cast<size_t>(
      std::lower_bound(sp.names.begin(), sp.names.end(), key,
                       [](const line_name &a, const line_name &b) { return a.line < b.line; }) -
      sp.names.begin());
  for (size_t n = first; n <= last; n++) {
    size_t from = at;
    while (at < sp.names.size() && sp.names[at].line == n)
      at++;
    source_page_line(sp, n, from, at);
  }
  buf.append("</pre>\n");
  parts_bar();
  page_end();
}

// ---- the index

void write_index() {
  const settings &cfg = *s->cfg;
  std::string title = "Cross reference of " + cfg.rptname;
  page_start(title);
  buf.append("<table class=\"run\">\n<tr><th>Date</th><td>");
  buf.append(iso_utc(report_time(cfg)));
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
    num(static_cast<long>(n));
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
  count_row("Source files not found", s->missing.size());
  buf.append("</table>\n");

  // Each letter's parts, labelled with their first and last names.
  auto letter_parts = [](const size_t *first_of) {
    buf.append("<table class=\"ix\">\n");
    for (int b = 0; b < 27; b++) {
      if (first_of[b] == SIZE_MAX)
        continue;
      const page &head = s->pages[first_of[b]];
      buf.append("<tr><th>");
      buf.append(b == 26 ? "#" : bucket_label(b));
      buf.append("<td>");
      for (size_t i = first_of[b]; i < first_of[b] + head.parts; i++) {
        if (i != first_of[b])
          buf.append(" | ");
        link_open(s->pages[i].file);
        part_label(s->pages[i]);
        buf.append("</a>");
      }
      buf.append("</tr>\n");
    }
    buf.append("</table>\n");
  };
  buf.append("<h2 id=\"names\">Every name</h2>\n<p>Every definition, module-local ones too, "
             "by first letter:</p>\n");
  letter_parts(s->names_page);
  buf.append("<h2 id=\"globals\">Global PROCs and public symbols</h2>\n");
  letter_parts(s->letter_page);

  buf.append("<h2 id=\"segments\">Segments</h2>\n<ul>\n");
  for (size_t i = s->segments_page; i < s->segments_page + s->pages[s->segments_page].parts;
       i++)
    for (const auto &[k, r] : s->pages[i].entries) {
      buf.append("<li>");
      name_link(r);
      if (cfg.symfile) {
        buf.push_back(' ');
        append_hexaddr(buf, r->addr(), cfg.addr_fmt);
      }
      buf.append("</li>\n");
    }
  buf.append("</ul>\n<h2 id=\"modules\">Modules</h2>\n<ul>\n");
  for (size_t m = 0; m < s->modules.size(); m++) {
    buf.append("<li><a href=\"");
    buf.append(s->pages[s->module_page[m]].file);
    buf.append("\">");
    text(s->modules[m]->name);
    buf.append("</a></li>\n");
  }
  buf.append("</ul>\n");
  if (!s->sources.empty() || !s->missing.empty()) {
    buf.append("<h2 id=\"sources\">Sources</h2>\n<ul>\n");
    for (const source_page &sp : s->sources) {
      buf.append("<li><a href=\"");
      buf.append(sp.file);
      buf.append("\">");
      text(sp.name);
      buf.append("</a></li>\n");
    }
    buf.append("</ul>\n");
    if (!s->missing.empty()) {
      buf.append("<h2 id=\"not-shown\">Sources not shown</h2>\n<ul>\n");
      for (const char *name : s->missing) {
        buf.append("<li>");
        text(name);
        buf.append(": not found or outside the source folder</li>\n");
      }
      buf.append("</ul>\n");
    }
  }
  page_end();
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
void write_find_file(size_t i) {
  buf.append("telvo_found(");
  num(static_cast<long>(i));
  buf.append(", [\n");
  for (const found &f : s->finds[i]) {
    append_js_string(buf, name_of(f.r));
    buf.append(",\"");
    buf.push_back(static_cast<char>(f.kind));
    buf.append("\",");
    num(f.module);
    buf.append(",\"");
    append_href(buf, f.r);
    buf.append("\",\n");
  }
  buf.append("0]);\n");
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

void write_search_script() {
  buf.append("// The search box: names that begin with what is typed, from the find-N.js\n"
             "// files of its first letter, then names that hold it, or its letters in order,\n"
             "// from every file; each loaded as needed (no server needed).\n"
             "var telvo_parts = [");
  for (size_t i = 0; i < s->find_bucket.size(); i++) {
    if (i)
      buf.push_back(',');
    num(s->find_bucket[i]);
  }
  buf.append("];\nvar telvo_modules = [");
  for (size_t m = 0; m < s->modules.size(); m++) {
    if (m)
      buf.push_back(',');
    append_js_string(buf, s->modules[m]->name);
  }
  buf.append("];\n");
  buf.append(search_code);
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
  append_line_href(*href, *src, static_cast<size_t>(line));
  return true;
}

site_plan_ptr plan_site(const settings &cfg, const store &store_) {
  site_plan_ptr plan(new site_plan);
  site &st = plan->st;
  st.cfg = &cfg;
  st.st = &store_;
  // The site's functions reach it through s, on this thread and on those it shares the
  // work with; the report goes on meanwhile without it.
  s = &st;
  struct done {
    ~done() { s = nullptr; }
  } clear_site;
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
  find_owners();
  load_sources();
  bound_contexts();
  plan_pages();
  plan_names();
  index_sources();
  make_legends();
  cut_sources();
  return plan;
}

void write_html(const settings &cfg, const store &, site_plan_ptr plan) {
  site &st = plan->st;
  s = &st;
  struct done {
    ~done() { s = nullptr; }
  } clear_site;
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
    void (*make)(size_t);
    size_t arg;
  };
  std::vector<job> jobs;
  jobs.push_back({"search.js", [](size_t) { write_search_script(); }, 0});
  for (size_t i = 0; i < st.finds.size(); i++)
    jobs.push_back({find_file(i), write_find_file, i});
  jobs.push_back({"index.html", [](size_t) { write_index(); }, 0});
  for (size_t i = 0; i < st.pages.size(); i++)
    jobs.push_back({st.pages[i].file,
                    st.pages[i].kind == page_kind::names ? write_names_page : write_list_page, i});
  for (size_t i = 0; i < st.sources.size(); i++)
    for (size_t part = 0; part < st.sources[i].part_first.size(); part++)
      jobs.push_back({st.sources[i].part_file(part), write_source_page, i << 20 | part});

  // Each page is made and written by one thread, several at once: writing a big site is
  // mostly the system's copying of its bytes, which one thread alone would wait for.
  // Pages are begun in any order, and the site's list of its files is sorted.
  parallel_for(jobs.size(), jobs.size() > 8 ? worker_threads() : 1, [&](size_t i, unsigned) {
    buf.clear();
    jobs[i].make(jobs[i].arg);
    output_file *out = cfg.outs->begin_file(st.dir, jobs[i].file);
    out_write(out, buf);
    buf.clear();
    end_output(out);
  });
}

} // namespace telvo
