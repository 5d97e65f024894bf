// The table operations: empty, add (taking a name over from unknowns), search and sort,
// and the two record orders of the report.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "driver/driver.h"
#include "symbols/symbols.h"

namespace telvo {


// FNV-1a over every byte, then a finaliser, since the table uses the low bits.
uint32_t hash_name(std::string_view name) {
  uint32_t h = 2166136261u;
  for (unsigned char c : name)
    h = (h ^ c) * 16777619u;
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  return h;
}

void init_table(symtab *t) { *t = symtab{}; }

bool is_named(const symrec *r, std::string_view name) {
  if (!r)
    return false;
  if (r->len == name_len_max) // too long to count: compare it whole
    return name.size() >= name_len_max && name == std::string_view(name_str(r));
  if (r->len != name.size())
    return false;
  const char *a = name_str(r), *b = name.data();
  for (size_t i = 0; i < name.size(); i++) // names are short: no call for a few bytes
    if (a[i] != b[i])
      return false;
  return true;
}

// The slot of name in t (tag: the global table sought when t is the name index), or
// t->cap when there is none.
static size_t find_slot(std::string_view name, uint32_t h, const symtab *t, table_tag tag) {
  size_t mask = t->cap - 1;
  for (size_t i = h & mask; t->slots[i].rec; i = (i + 1) & mask)
    if (t->slots[i].hash == h && t->slots[i].tag == tag && is_named(t->slots[i].rec, name))
      return i;
  return t->cap;
}

static void place(symtab *t, symrec *r, uint32_t h, table_tag tag) {
  size_t mask = t->cap - 1;
  size_t i = h & mask;
  while (t->slots[i].rec)
    i = (i + 1) & mask;
  t->slots[i] = {r, h, tag};
}

// Slot arrays are blocks of the store, so a table made in a test or a fuzz run goes
// with its store, and the array a table outgrows is given back at once.
static void grow(store &st, symtab *t) {
  symslot *old = t->slots;
  size_t old_cap = t->cap;
  t->cap = t->cap ? t->cap * 2 : 8;
  t->slots = static_cast<symslot *>(store_block(st, t->cap * sizeof(symslot), true, true));
  // Every entry lands somewhere else in a big new array: fetching its new home some
  // entries ahead overlaps what would otherwise be one cache miss after another.
  constexpr size_t ahead = 16;
  size_t mask = t->cap - 1;
  for (size_t i = 0; i < old_cap; i++) {
    if (i + ahead < old_cap && old[i + ahead].rec)
      __builtin_prefetch(&t->slots[old[i + ahead].hash & mask], 1);
    if (old[i].rec)
      place(t, old[i].rec, old[i].hash, old[i].tag);
  }
  store_free(st, old);
}

// Linear probing keeps no tombstones: the entries after the freed slot that would no
// longer be reached from their home slot move back into it.
static void remove_slot(symtab *t, size_t i) {
  size_t mask = t->cap - 1;
  for (size_t j = (i + 1) & mask; t->slots[j].rec; j = (j + 1) & mask) {
    size_t home = t->slots[j].hash & mask;
    bool reachable = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (!reachable) {
      t->slots[i] = t->slots[j];
      i = j;
    }
  }
  t->slots[i] = {};
}

void freeze_table(store &st, symtab *t) {
  if (t->index || t->sorted || !t->live)
    return;
  auto **a = static_cast<symrec **>(store_block(st, t->live * sizeof(symrec *)));
  size_t n = 0;
  for (size_t i = 0; i < t->cap; i++)
    if (t->slots[i].rec)
      a[n++] = t->slots[i].rec;
  std::sort(a, a + n, [](const symrec *x, const symrec *y) { return name_of(x) < name_of(y); });
  store_free(st, t->slots);
  t->slots = nullptr;
  t->cap = 0;
  t->sorted = a;
}

static void thaw(store &st, symtab *t) {
  symrec **a = t->sorted;
  size_t n = t->live;
  t->sorted = nullptr;
  t->cap = 8;
  while (4 * n > 3 * t->cap)
    t->cap *= 2;
  t->slots = static_cast<symslot *>(store_block(st, t->cap * sizeof(symslot), true));
  for (size_t i = 0; i < n; i++)
    place(t, a[i], hash_name(name_of(a[i])), table_tag::own);
  store_free(st, a);
}

static void put(store &st, symtab *t, symrec *r, uint32_t h) {
  if (t->sorted)
    thaw(st, t);
  symtab *held = held_in(t);
  if (4 * (held->live + 1) > 3 * held->cap)
    grow(st, held);
  place(held, r, h, t->tag);
  held->live += held != t;
  t->count++;
  t->live++;
}

// Does not look in t itself: callers search first. A name waiting in unknowns is taken
// over with its references, whichever table receives it.
symrec *add_table(store &st, std::string_view name, uint32_t h, symtab *t) {
  symtab &unknowns = st.unknowns;
  symtab &index = st.names;
  size_t i = index.cap ? find_slot(name, h, &index, table_tag::unknown) : 0;
  if (i < index.cap) {
    symrec *r = index.slots[i].rec;
    unknowns.live--;
    if (t->index == &index) { // it stays in the index, under its new table
      index.slots[i].tag = t->tag;
      t->count++;
      t->live++;
      return r;
    }
    remove_slot(&index, i);
    index.live--;
    put(st, t, r, h);
    return r;
  }
  symrec *r = make_record(st, name);
  put(st, t, r, h);
  return r;
}

symrec *make_record(store &st, std::string_view name) {
  char *mem = static_cast<char *>(store_alloc(st, sizeof(symrec) + name.size() + 1, alignof(symrec)));
  auto *r = new (mem) symrec{};
  char *copy = mem + sizeof(symrec);
  std::memcpy(copy, name.data(), name.size());
  copy[name.size()] = '\0';
  r->len = name.size() < name_len_max ? static_cast<uint32_t>(name.size()) : name_len_max;
  r->line = undefined_line;
  return r;
}

symrec *add_table(store &st, std::string_view name, symtab *t) {
  return add_table(st, name, hash_name(name), t);
}

symrec *srch_table(std::string_view name, uint32_t h, const symtab *t) {
  if (t->sorted) {
    symrec **end = t->sorted + t->live;
    symrec **at = std::lower_bound(t->sorted, end, name,
                                   [](const symrec *r, std::string_view n) { return name_of(r) < n; });
    return at != end && name_of(*at) == name ? *at : nullptr;
  }
  const symtab *held = held_in(t);
  if (!held->cap)
    return nullptr;
  size_t i = find_slot(name, h, held, t->tag);
  return i < held->cap ? held->slots[i].rec : nullptr;
}

symrec *srch_table(std::string_view name, const symtab *t) {
  return srch_table(name, hash_name(name), t);
}

// One walk over the probe run of the name: every global record of it lies there.
global_names srch_globals(const store &st, std::string_view name, uint32_t h) {
  global_names found{};
  const symtab &index = st.names;
  if (!index.cap)
    return found;
  size_t mask = index.cap - 1;
  for (size_t i = h & mask; index.slots[i].rec; i = (i + 1) & mask) {
    const symslot &s = index.slots[i];
    if (s.hash != h || !is_named(s.rec, name))
      continue;
    switch (s.tag) {
    case table_tag::seg: found.seg = s.rec; break;
    case table_tag::pub: found.pub = s.rec; break;
    case table_tag::pproc: found.pproc = s.rec; break;
    case table_tag::unknown: found.unknown = s.rec; break;
    case table_tag::own: break;
    }
  }
  return found;
}

// The first eight bytes of a name as one big-endian number: numbers compare as the names'
// first eight bytes do under strcmp, since a name ends at its first zero byte.
static uint64_t name_prefix(const symrec *r) {
  uint64_t key = 0;
  size_t n = r->len < 8 ? r->len : 8;
  for (size_t i = 0; i < 8; i++)
    key = key << 8 | (i < n ? static_cast<unsigned char>(name_str(r)[i]) : 0u);
  return key;
}

// Sorting compares names that lie all over the store; a key that decides most
// comparisons without touching the name keeps a big table's sort from waiting on memory.
// Where the key ties, cmp itself decides, so the order is exactly cmp's.
struct sort_entry {
  uint64_t key;
  symrec *rec;
};

// Sorts the entries of a[0 .. n) by less into a, on `parts` threads: each makes the keys of
// one slice of its own and sorts it; then each merges one band of the output from every
// slice. The bands are cut at entries of the first sorted slice, found in the others by
// binary search. A table holds a name once, so no two entries are equal and the result is
// the one order that a single sort gives.
template <class keys_fn, class less_fn>
static void merge_sorted_parts(symrec **a, sort_entry *e, size_t n, unsigned parts,
                               const keys_fn &make_keys, const less_fn &less) {
  std::vector<size_t> slice(parts + 1);
  for (size_t k = 0; k <= parts; k++)
    slice[k] = n * k / parts;
  parallel_for(parts, parts, [&](size_t k, unsigned) {
    make_keys(slice[k], slice[k + 1]);
    std::sort(e + slice[k], e + slice[k + 1], less);
  });
  // cut[b * parts + k]: where band b begins in slice k; band `parts` is the slices' ends.
  std::vector<size_t> cut((size_t{parts} + 1) * parts);
  std::vector<size_t> band_at(parts); // where band b begins in a
  size_t first = slice[1] - slice[0];
  for (size_t b = 0; b <= parts; b++) {
    for (size_t k = 0; k < parts; k++) {
      size_t &c = cut[b * parts + k];
      if (b == 0 || b == parts) {
        c = b == 0 ? slice[k] : slice[k + 1];
      } else {
        const sort_entry &at = e[slice[0] + first * b / parts];
        c = static_cast<size_t>(std::lower_bound(e + slice[k], e + slice[k + 1], at, less) - e);
      }
      if (b < parts)
        band_at[b] += c - slice[k];
    }
  }
  struct head {
    const sort_entry *at, *end;
  };
  std::vector<head> heads(size_t{parts} * parts);
  parallel_for(parts, parts, [&](size_t b, unsigned) {
    head *h = &heads[b * parts];
    size_t live = 0;
    for (size_t k = 0; k < parts; k++)
      if (cut[b * parts + k] < cut[(b + 1) * parts + k])
        h[live++] = {e + cut[b * parts + k], e + cut[(b + 1) * parts + k]};
    symrec **out = a + band_at[b];
    while (live) {
      size_t m = 0;
      for (size_t i = 1; i < live; i++)
        if (less(*h[i].at, *h[m].at))
          m = i;
      *out++ = h[m].at->rec;
      if (++h[m].at == h[m].end)
        h[m] = h[--live];
    }
  });
}

// A table this big is sorted in parts on worker threads and merged on them too: the
// list of all publics of a big program runs to millions and would hold the report up.
constexpr size_t parallel_sort_min = 1 << 15;

symrec **sort_table(const symtab *t, compare_fn cmp) {
  size_t n = 0;
  size_t n_or_1 = t->live ? t->live : 1;
  auto **a = static_cast<symrec **>(sys_alloc(n_or_1 * sizeof(symrec *), false));
  auto *e = static_cast<sort_entry *>(sys_alloc(n_or_1 * sizeof(sort_entry), false));
  if (!a || !e) {
    std::free(a);
    std::free(e);
    out_of_memory("FATAL ERROR: Out of memory.\n");
  }
  // The records first, then their keys: the records lie all over the store, and
  // fetching a few ahead overlaps their cache misses.
  for_each_record(t, [&](symrec *r) { a[n++] = r; });
  auto make_keys = [&](size_t from, size_t to) {
    constexpr size_t ahead = 16;
    for (size_t i = from; i < to; i++) {
      if (i + ahead < to)
        __builtin_prefetch(a[i + ahead]);
      symrec *r = a[i];
      e[i] = {cmp == compnames ? name_prefix(r) : cmp == complines ? r->line : 0, r};
    }
  };
  auto less = [cmp](const sort_entry &x, const sort_entry &y) {
    return x.key != y.key ? x.key < y.key : cmp(x.rec, y.rec) < 0;
  };
  unsigned parts = n < parallel_sort_min ? 1 : worker_threads();
  if (parts < 2) {
    make_keys(0, n);
    std::sort(e, e + n, less);
    for (size_t i = 0; i < n; i++)
      a[i] = e[i].rec;
  } else {
    merge_sorted_parts(a, e, n, parts, make_keys, less);
  }
  std::free(e);
  return a;
}

int compnames(const symrec *a, const symrec *b) { return std::strcmp(name_str(a), name_str(b)); }

// Equal lines fall back to the name, so that every report is reproducible.
int complines(const symrec *a, const symrec *b) {
  if (a->line != b->line)
    return a->line > b->line ? 1 : -1;
  int c = compnames(a, b);
  return (c > 0) - (c < 0);
}

} // namespace telvo
