// The table operations: empty, add (taking a name over from unknowns), search and sort,
// and the two record orders of the report.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/base.h"
#include "store/store.h"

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
    return name.size() >= name_len_max && name == name_of(r);
  if (r->len != name.size())
    return false;
  const char *a = name_bytes(r), *b = name.data();
  for (size_t i = 0; i < name.size(); i++) // names are short: no call for a few bytes
    if (a[i] != b[i])
      return false;
  return true;
}

// The slot of name in t (tag: the global table sought when t is the name index), or
// t->cap when there is none.
static size_t find_slot(std::string_view name, uint32_t h, const symtab *t, table_tag tag) {
  size_t mask = t->cap - 1;
  uint32_t key = slot_key(h, tag);
  for (size_t i = key & slot_hash_bits & mask; t->slots[i].rec; i = (i + 1) & mask)
    if (t->slots[i].key == key && is_named(rec_at(t->base, t->slots[i].rec), name))
      return i;
  return t->cap;
}

// Slots at most three quarters in use, so that misses stay short.
static bool too_full(size_t used, size_t cap) { return 4 * used > 3 * cap; }

// The smallest table size that holds n records.
static size_t cap_for(size_t n) {
  size_t cap = 8;
  while (too_full(n, cap))
    cap *= 2;
  return cap;
}

static void place(symtab *t, rec_ref r, uint32_t key) {
  size_t mask = t->cap - 1;
  size_t i = key & slot_hash_bits & mask;
  while (t->slots[i].rec)
    i = (i + 1) & mask;
  t->slots[i] = {r, key};
}

// Slot arrays are blocks of the store, so a table made in a test or a fuzz run goes
// with its store, and the array a table outgrows is given back at once.
static void grow(store &st, symtab *t) {
  symslot *old = t->slots;
  size_t old_cap = t->cap;
  t->cap = t->cap ? t->cap * 2 : 8;
  t->slots = static_cast<symslot *>(store_block(st, t->cap * sizeof(symslot), true, true));
  t->base = st.range;
  // Every entry lands somewhere else in a big new array: fetching its new home some
  // entries ahead overlaps what would otherwise be one cache miss after another.
  constexpr size_t ahead = 16;
  size_t mask = t->cap - 1;
  for (size_t i = 0; i < old_cap; i++) {
    if (i + ahead < old_cap && old[i + ahead].rec)
      __builtin_prefetch(&t->slots[old[i + ahead].key & slot_hash_bits & mask], 1);
    if (old[i].rec)
      place(t, old[i].rec, old[i].key);
  }
  store_free(st, old);
}

// Linear probing keeps no tombstones: the entries after the freed slot that would no
// longer be reached from their home slot move back into it.
static void remove_slot(symtab *t, size_t i) {
  size_t mask = t->cap - 1;
  for (size_t j = (i + 1) & mask; t->slots[j].rec; j = (j + 1) & mask) {
    size_t home = t->slots[j].key & slot_hash_bits & mask;
    bool reachable = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (!reachable) {
      t->slots[i] = t->slots[j];
      i = j;
    }
  }
  t->slots[i] = {};
}

// The list lives in the store's range, beside the records it lists: a block of its own
// for each module would grow the heap by a few pages per module for the rest of the
// run, and every fresh page of it is a fault on the reading thread, where the range's
// pages are had ahead. A list thawed is left there unused. It is left in slot order: the
// report sorts it in its own order on a thread of its own, and sorting it here as well
// cost the reading thread a tenth of its time on many small modules.
void freeze_table(store &st, symtab *t) {
  if (t->index || t->frozen || !t->live)
    return;
  auto *a = static_cast<rec_ref *>(store_alloc(st, t->live * sizeof(rec_ref), alignof(rec_ref)));
  size_t n = 0;
  for (size_t i = 0; i < t->cap; i++)
    if (t->slots[i].rec)
      a[n++] = t->slots[i].rec;
  store_free(st, t->slots);
  t->slots = nullptr;
  t->cap = 0;
  t->frozen = a;
}

// Empty slots for n records, for a table made again from lists of its records (place_all).
static void new_slots(store &st, symtab *t, size_t n) {
  t->cap = cap_for(n);
  t->slots = static_cast<symslot *>(store_block(st, t->cap * sizeof(symslot), true));
}

// Places the records of a list in t's slots under tag, their names hashed again.
static void place_all(symtab *t, const char *base, const rec_ref *list, size_t n, table_tag tag) {
  for (size_t i = 0; i < n; i++)
    place(t, list[i], slot_key(hash_name(name_of(rec_at(base, list[i]))), tag));
}

static void thaw(store &st, symtab *t) {
  rec_ref *a = t->frozen;
  t->frozen = nullptr;
  new_slots(st, t, t->live);
  place_all(t, t->base, a, t->live, table_tag::own);
}

static void put(store &st, symtab *t, symrec *r, uint32_t h) {
  if (t->frozen)
    thaw(st, t);
  symtab *held = held_in(t);
  held->base = st.range;
  if (too_full(held->live + 1, held->cap))
    grow(st, held);
  else if (16 * (held->live + 1) == 11 * held->cap)
    store_block_ahead(st, 2 * held->cap * sizeof(symslot)); // the next slot array, had by then
  place(held, ref_of(held->base, r), slot_key(h, t->tag));
  held->live += held != t;
  t->count++;
  t->live++;
}

static symtab *global_tables(store &st, size_t i) {
  symtab *t[] = {&st.segsyms, &st.publicsyms, &st.publicprocs, &st.unknowns};
  return i < 4 ? t[i] : nullptr;
}

void list_globals(store &st) {
  symtab &index = st.names;
  if (st.globals_listed)
    return;
  rec_ref *lists[4];
  size_t n[4] = {};
  for (size_t k = 0; symtab *t = global_tables(st, k); k++)
    lists[k] = static_cast<rec_ref *>(
        store_block(st, (t->live ? t->live : 1) * sizeof(rec_ref), false, false));
  // The slots read go as the lists grow (page by page, as written), so that the two are
  // not whole at once.
  constexpr size_t drop_every = (size_t{2} << 20) / sizeof(symslot);
  for (size_t i = 0; i < index.cap; i++) {
    if (i && i % drop_every == 0)
      drop_pages(index.slots + (i - drop_every), index.slots + i);
    const symslot &s = index.slots[i];
    if (!s.rec)
      continue;
    size_t k = static_cast<size_t>(key_tag(s.key)) - static_cast<size_t>(table_tag::seg);
    lists[k][n[k]++] = s.rec;
  }
  for (size_t k = 0; symtab *t = global_tables(st, k); k++) {
    t->listed = lists[k];
    t->base = index.base;
  }
  if (index.slots)
    store_free(st, index.slots);
  index.slots = nullptr;
  index.cap = 0;
  index.live = 0;
  st.globals_listed = true;
}

// The index made again from the lists, for a table that gets a record after all.
static void unlist_globals(store &st) {
  symtab &index = st.names;
  st.globals_listed = false;
  size_t total = 0;
  for (size_t k = 0; symtab *t = global_tables(st, k); k++)
    total += t->live;
  new_slots(st, &index, total);
  for (size_t k = 0; symtab *t = global_tables(st, k); k++) {
    place_all(&index, t->base, t->listed, t->live, t->tag);
    index.live += t->live;
    store_free(st, t->listed);
    t->listed = nullptr;
  }
}

// Does not look in t itself: callers search first. A name waiting in unknowns is taken
// over with its references, whichever table receives it.
symrec *add_table(store &st, std::string_view name, uint32_t h, symtab *t) {
  if (st.globals_listed)
    unlist_globals(st);
  symtab &unknowns = st.unknowns;
  symtab &index = st.names;
  size_t i = index.cap ? find_slot(name, h, &index, table_tag::unknown) : 0;
  if (i < index.cap) {
    symrec *r = rec_at(index.base, index.slots[i].rec);
    unknowns.live--;
    if (t->index == &index) { // it stays in the index, under its new table
      index.slots[i].key = slot_key(h, t->tag);
      t->count++;
      t->live++;
      return r;
    }
    remove_slot(&index, i);
    index.live--;
    put(st, t, r, h);
    return r;
  }
  symrec *r = make_record(st, name, t->index != nullptr);
  put(st, t, r, h);
  return r;
}

symrec *make_record(store &st, std::string_view name, bool with_addr) {
  size_t before = with_addr ? sizeof(uint32_t) : 0;
  size_t end = name.size() >= name_len_max ? 1 : 0; // the NUL that ends a name too long to count
  char *mem = static_cast<char *>(
      store_alloc(st, before + sizeof(symrec) + name.size() + end, link_unit));
  mem += before; // the address, zeroed as all the store's memory is
  auto *r = new (mem) symrec{};
  char *copy = mem + sizeof(symrec);
  std::memcpy(copy, name.data(), name.size()); // a NUL after it is the store's zero
  r->len = name.size() < name_len_max ? static_cast<uint16_t>(name.size()) : name_len_max;
  r->line = undefined_line;
  return r;
}

// The key a home is interned by: its PROC as the pointer home_proc_self where that is the
// record itself, which no record's address can be.
static const void *const home_proc_self = reinterpret_cast<const void *>(uintptr_t{1});

static const void *home_key_proc(const symhome *h) {
  return h->proc_link == home_self ? home_proc_self : follow_link<const void>(h, h->proc_link);
}

static uint32_t hash_home(const symhome *h) {
  return hash_place(follow_link<const void>(h, h->seg_link), home_key_proc(h),
                    follow_link<const void>(h, h->file_link));
}

static bool home_is(const symhome *h, const void *seg, const void *proc, const void *file) {
  return follow_link<const void>(h, h->seg_link) == seg && home_key_proc(h) == proc &&
         follow_link<const void>(h, h->file_link) == file;
}

static const symhome *home_at(const store &st, rec_ref r) {
  return reinterpret_cast<const symhome *>(st.range + size_t{r} * link_unit);
}

static void index_home(store &st, rec_ref r, uint32_t hash) {
  size_t mask = st.home_index.size() - 1;
  size_t i = hash & mask;
  while (st.home_index[i])
    i = (i + 1) & mask;
  st.home_index[i] = r;
}

void set_home(store &st, symrec *r, const symrec *seg, const symrec *proc, const char *file) {
  if (!seg && !proc && !file) {
    r->home_link = 0;
    return;
  }
  const void *key_proc = proc == r ? home_proc_self : proc;
  const symhome *h = st.home_last;
  if (!h || !home_is(h, seg, key_proc, file)) {
    h = nullptr;
    uint32_t hash = hash_place(seg, key_proc, file);
    if (!st.home_index.empty()) {
      size_t mask = st.home_index.size() - 1;
      for (size_t i = hash & mask; st.home_index[i]; i = (i + 1) & mask)
        if (home_is(home_at(st, st.home_index[i]), seg, key_proc, file)) {
          h = home_at(st, st.home_index[i]);
          break;
        }
    }
    if (!h) {
      auto *made = store_new<symhome>(st);
      made->seg_link = make_link(made, seg);
      made->proc_link = proc == r ? home_self : make_link(made, proc);
      made->file_link = make_link(made, file);
      rec_ref at = ref_of(st.range, made);
      st.home_count++;
      if (2 * st.home_count > st.home_index.size()) {
        std::vector<rec_ref> old(st.home_index.empty() ? 64 : 2 * st.home_index.size(), 0);
        old.swap(st.home_index);
        for (rec_ref o : old)
          if (o)
            index_home(st, o, hash_home(home_at(st, o)));
      }
      index_home(st, at, hash);
      h = made;
    }
    st.home_last = h;
  }
  r->home_link = make_link(r, h);
}

void end_homes(store &st) {
  if (st.home_index.size() > 4096)
    std::vector<rec_ref>().swap(st.home_index);
  else
    std::fill(st.home_index.begin(), st.home_index.end(), 0);
  st.home_count = 0;
  st.home_last = nullptr;
}

symrec *add_table(store &st, std::string_view name, symtab *t) {
  return add_table(st, name, hash_name(name), t);
}

symrec *srch_table(std::string_view name, uint32_t h, const symtab *t) {
  if (const rec_ref *list = list_of(t)) {
    for (size_t i = 0; i < t->live; i++)
      if (symrec *r = rec_at(t->base, list[i]); is_named(r, name))
        return r;
    return nullptr;
  }
  const symtab *held = held_in(t);
  if (!held->cap)
    return nullptr;
  size_t i = find_slot(name, h, held, t->tag);
  return i < held->cap ? rec_at(held->base, held->slots[i].rec) : nullptr;
}

symrec *srch_table(std::string_view name, const symtab *t) {
  return srch_table(name, hash_name(name), t);
}

// One walk over the probe run of the name: every global record of it lies there.
global_names srch_globals(const store &st, std::string_view name, uint32_t h) {
  global_names found{};
  if (st.globals_listed)
    return {srch_table(name, h, &st.segsyms), srch_table(name, h, &st.publicsyms),
            srch_table(name, h, &st.publicprocs), srch_table(name, h, &st.unknowns)};
  const symtab &index = st.names;
  if (!index.cap)
    return found;
  size_t mask = index.cap - 1;
  uint32_t want = h & slot_hash_bits;
  for (size_t i = want & mask; index.slots[i].rec; i = (i + 1) & mask) {
    const symslot &s = index.slots[i];
    if ((s.key & slot_hash_bits) != want)
      continue;
    symrec *r = rec_at(index.base, s.rec);
    if (!is_named(r, name))
      continue;
    switch (key_tag(s.key)) {
    case table_tag::seg: found.seg = r; break;
    case table_tag::pub: found.pub = r; break;
    case table_tag::pproc: found.pproc = r; break;
    case table_tag::unknown: found.unknown = r; break;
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
    key = key << 8 | (i < n ? static_cast<unsigned char>(name_bytes(r)[i]) : 0u);
  return key;
}

// Sorting compares names that lie all over the store; a key that decides most
// comparisons without touching the name keeps a big table's sort from waiting on memory.
// Where the key ties, cmp itself decides, so the order is exactly cmp's. Sorting a big
// table takes the most memory of the report, so an entry holds half the key: the entries
// are sorted by the key's high half, then each run that ties there by the low half,
// fetched afresh from its records. Entries of 8 bytes instead of 12, for a second fetch
// of the records whose names share their first four bytes.
struct sort_entry {
  uint32_t key;
  rec_ref rec;
};

static uint64_t sort_key(compare_fn cmp, const symrec *r) {
  // A line is the key's high half: the low half is never fetched then.
  return cmp == compnames ? name_prefix(r) : cmp == complines ? uint64_t{r->line} << 32 : 0;
}

// Sets each entry's key to its record's key, shifted right by shift, and truncated.
template <class Key> static void fetch_keys(sort_entry *e, size_t n, const char *base, Key key) {
  constexpr size_t ahead = 16; // the records lie all over the store: overlap their misses
  for (size_t i = 0; i < n && i < ahead; i++)
    __builtin_prefetch(rec_at(base, e[i].rec));
  for (size_t i = 0; i < n; i++) {
    if (i + ahead < n)
      __builtin_prefetch(rec_at(base, e[i + ahead].rec));
    e[i].key = key(rec_at(base, e[i].rec));
  }
}

// Sorts entries whose keys hold the high half of sort_key: by key, then each run that ties
// there by the low half (names only), then by cmp itself.
static void sort_entries(sort_entry *e, size_t n, const char *base, compare_fn cmp) {
  std::sort(e, e + n, [](const sort_entry &x, const sort_entry &y) { return x.key < y.key; });
  bool low_half = cmp == compnames;
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && e[j].key == e[i].key)
      j++;
    if (j - i > 1) {
      if (low_half)
        fetch_keys(e + i, j - i, base, [](const symrec *r) { return static_cast<uint32_t>(name_prefix(r)); });
      std::sort(e + i, e + j, [cmp, base](const sort_entry &x, const sort_entry &y) {
        return x.key != y.key ? x.key < y.key : cmp(rec_at(base, x.rec), rec_at(base, y.rec)) < 0;
      });
    }
    i = j;
  }
}

static uint32_t high_key(compare_fn cmp, const symrec *r) {
  return static_cast<uint32_t>(sort_key(cmp, r) >> 32);
}

// A big sort shared out: the entries are cut by key, at keys taken from a sample, into
// buckets that lie in key order, all the entries of a key in one bucket; each bucket is
// then sorted on a thread of its own. So the buckets in order are the list in order, as
// one sort would have it.
static void sort_entries_shared(sort_entry *e, size_t n, const char *base, compare_fn cmp,
                                unsigned threads) {
  size_t per = (n + threads - 1) / threads;
  parallel_for(threads, threads, [&](size_t i, unsigned) {
    size_t from = std::min(n, i * per), to = std::min(n, from + per);
    fetch_keys(e + from, to - from, base, [cmp](const symrec *r) { return high_key(cmp, r); });
  });
  constexpr size_t samples_per_bucket = 64;
  size_t want = samples_per_bucket * threads;
  std::vector<uint32_t> sample(want);
  for (size_t i = 0; i < want; i++)
    sample[i] = e[i * (n / want)].key;
  std::sort(sample.begin(), sample.end());
  // Bucket b holds the keys from the cut before it (on) to its own (not on); equal cuts
  // leave a bucket empty.
  std::vector<size_t> begin(threads + 1, n);
  begin[0] = 0;
  sort_entry *from = e;
  for (unsigned b = 1; b < threads; b++) {
    uint32_t cut = sample[b * samples_per_bucket];
    from = std::partition(from, e + n, [cut](const sort_entry &x) { return x.key < cut; });
    begin[b] = static_cast<size_t>(from - e);
  }
  parallel_for(threads, threads, [&](size_t b, unsigned) {
    sort_entries(e + begin[b], begin[b + 1] - begin[b], base, cmp);
  });
}

// Below this many entries a sort is not worth other threads.
constexpr size_t shared_sort_min = 64 * 1024;

rec_list sort_table(const symtab *t, compare_fn cmp, const std::function<void()> &gathered,
                    unsigned threads) {
  size_t n = 0;
  size_t n_or_1 = t->live ? t->live : 1;
  auto *e = static_cast<sort_entry *>(sys_alloc(n_or_1 * sizeof(sort_entry), false));
  if (!e)
    out_of_memory("FATAL ERROR: Out of memory.\n");
  const char *base = list_of(t) ? t->base : held_in(t)->base;
  // The records first, then their keys.
  for_each_record(t, [&](symrec *r) { e[n++].rec = ref_of(base, r); });
  if (gathered)
    gathered();
  if (threads > 1 && n >= shared_sort_min) {
    sort_entries_shared(e, n, base, cmp, threads);
  } else {
    fetch_keys(e, n, base, [cmp](const symrec *r) { return high_key(cmp, r); });
    sort_entries(e, n, base, cmp);
  }
  // The list takes the entries' place: the i-th reference ends before the i-th entry
  // begins past it, so each entry is read before anything is written over it.
  auto *bytes = reinterpret_cast<unsigned char *>(e);
  for (size_t i = 0; i < n; i++) {
    rec_ref r = e[i].rec;
    std::memcpy(bytes + i * sizeof(rec_ref), &r, sizeof r);
  }
  void *a = std::realloc(e, n_or_1 * sizeof(rec_ref));
  rec_list out;
  out.refs.reset(static_cast<rec_ref *>(a ? a : e));
  out.base = base;
  out.size = n;
  return out;
}

// As strcmp orders the names: byte by byte, unsigned, a name before any longer one it begins.
int compnames(const symrec *a, const symrec *b) { return name_of(a).compare(name_of(b)); }

// Equal lines fall back to the name, so that every report is reproducible.
int complines(const symrec *a, const symrec *b) {
  if (a->line != b->line)
    return a->line > b->line ? 1 : -1;
  int c = compnames(a, b);
  return (c > 0) - (c < 0);
}

} // namespace telvo
