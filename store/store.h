// The symbol store: records, tables, the name pool and the interned file names.
// Every other folder includes this header.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/executor.h"

namespace telvo {

// A link from a record or a home to a record, a home or an interned file name of the same
// store, in 32 bits: the distance to it in 4-byte units, less one. Everything a link may
// name lies in the store's one address range (store_alloc), which is never larger than 8
// gigabytes, so every distance fits. (A unit of 8 would reach twice as far, and cost a
// record three bytes of padding on average: a tenth of the range in a big code base.)
// Zero is null: it would name the 4 bytes right after the start of the link's own object,
// which are inside that object. A link to its own object stores -1.
using link32 = int32_t;
constexpr size_t link_unit = 4; // everything linked to is aligned to this

inline link32 make_link(const void *from, const void *to) {
  if (!to)
    return 0;
  auto d = static_cast<int64_t>(reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from));
  return static_cast<link32>(d / static_cast<int64_t>(link_unit) - 1);
}
template <class T> T *follow_link(const void *from, link32 l) {
  if (!l)
    return nullptr;
  return reinterpret_cast<T *>(reinterpret_cast<uintptr_t>(from) +
                               static_cast<uintptr_t>((int64_t{l} + 1) * int64_t{link_unit}));
}

// Where a definition is at home: its segment, PROC and file. Records share homes
// (set_home): the labels of one PROC, in one segment and file, have one home between
// them, so a record spends one link on all three. Homes lie in the store's range and never
// move. A PROC's own home names no PROC record but home_self, "the record whose home this
// is", so that the PROCs of one segment and file share a home too.
struct symhome {
  link32 seg_link;  // a record of segsyms; null when none
  link32 proc_link; // in the module's procs or in publicprocs; null when none; or home_self
  link32 file_link; // interned by refname; null when it is the module itself
};
// A link of a home to itself: a home is never its own PROC, so the value is free.
constexpr link32 home_self = -1;

// One record per name and table. Records are made only by add_table, come from the
// store's range and never move, so every link to one stays valid for the whole run.
// Its name follows it in the same allocation (name_of): a lookup that finds the record
// finds the name in the same cache line or the next, and the record spends no pointer on
// it. 8 bytes: a big code base holds millions of them. A record holds nothing of its
// references: the log names a record by its place in the range, and the grouping finds
// each referenced record's references by that place (ref_number). The length tells where
// the name ends; only a name too long for it (name_len_max) is ended by a NUL. No name
// holds one: the cross-reference reader refuses a line with a NUL.
//
// Only the linker symbol file gives addresses, and only to the global tables' records. So
// a record made for a global table or the unknowns (whose records global tables may take
// over) has its address in the 4 bytes right before it, and a module's own record has none.
struct symrec {
  link32 home_link; // its home (set_home); null while it has no segment, PROC or file
  uint16_t len;     // of name, saturated at name_len_max
  uint16_t line;    // 65535 until the name's definition has been read

  // From the linker symbol file; 0 until then. Only for a record of a global table.
  uint32_t addr() const {
    uint32_t a;
    std::memcpy(&a, reinterpret_cast<const char *>(this) - sizeof a, sizeof a);
    return a;
  }
  void set_addr(uint32_t a) { std::memcpy(reinterpret_cast<char *>(this) - sizeof a, &a, sizeof a); }

  const symhome *home() const { return follow_link<const symhome>(this, home_link); }
  const char *file() const {
    const symhome *h = home();
    return h ? follow_link<const char>(h, h->file_link) : nullptr;
  }
  symrec *seg() const {
    const symhome *h = home();
    return h ? follow_link<symrec>(h, h->seg_link) : nullptr;
  }
  symrec *proc() const {
    const symhome *h = home();
    if (!h)
      return nullptr;
    return h->proc_link == home_self ? const_cast<symrec *>(this)
                                     : follow_link<symrec>(h, h->proc_link);
  }
};
static_assert(sizeof(symrec) == 8);

constexpr uint16_t undefined_line = 65535;
constexpr size_t name_chunk = 64 * 1024; // makename packs names into chunks of this size
constexpr uint16_t name_len_max = UINT16_MAX; // symrec.len of a name this long or longer

// The place of a reference: segment and PROC in force, and the file. Interned, so that
// equal places are one context and two references share a group exactly when they share
// a context: compared as the very same records and interned file names.
struct refctx {
  const symrec *seg;  // or null
  const symrec *proc; // or null
  const char *file;   // interned by refname, or null
};

// A hashed table: open addressing with linear probing over slots that carry the name's
// hash, so that a lookup touches a record only when the hash matches. Nothing in the
// report depends on slot order, since only sort_table orders output.
//
// The four global tables keep no slots of their own: their records share the store's
// name index, each slot tagged with the table that holds it. Records of one name lie in
// one probe run of the index, so a reference finds its name in every global table with a
// single probe instead of one per table. A module's own tables are small and stay apart.
enum class table_tag : uint8_t { own, seg, pub, pproc, unknown };

// A record as the place it has in its store's range, in link units; 0 is none, since
// nothing is ever allocated at the range's start. Slots and frozen tables keep records
// so: half the bytes of a pointer, and a big index is mostly slots.
using rec_ref = uint32_t;

// The hash and the tag share a slot's second word: the tag in the top bits, the hash's
// low bits (those that choose the home slot) below it.
constexpr unsigned tag_shift = 29;
constexpr uint32_t slot_hash_bits = (uint32_t{1} << tag_shift) - 1;
inline uint32_t slot_key(uint32_t hash, table_tag tag) {
  return (hash & slot_hash_bits) | static_cast<uint32_t>(tag) << tag_shift;
}
inline table_tag key_tag(uint32_t key) { return static_cast<table_tag>(key >> tag_shift); }

struct symslot {
  rec_ref rec;  // 0: empty
  uint32_t key; // slot_key: in the name index, the global table holding rec; own elsewhere
};

struct symtab {
  symslot *slots; // cap slots; null until the first add (always null for a global table)
  size_t cap;     // zero or a power of two; at most three quarters in use, so misses stay short
  size_t count;   // records add_table has put here; unknowns keeps counting taken-over ones
  size_t live;    // records in the table now
  symtab *index;  // a global table's records live in this index, under tag; else null
  table_tag tag;
  // A frozen table: its live records in no order, its slots given back. A module's
  // tables are frozen once the module is read, when they are only listed any more (and
  // sorted for the report there); a search walks the list.
  rec_ref *frozen;
  const char *base; // the range of the store whose records this table holds: rec_at
  // A global table once the name index has given back its slots (list_globals): its
  // records, in no order.
  rec_ref *listed = nullptr;
};

inline symrec *rec_at(const char *base, rec_ref r) {
  return r ? reinterpret_cast<symrec *>(const_cast<char *>(base) + size_t{r} * link_unit) : nullptr;
}
// The place of a record, or of anything else in the range (a home), from base.
inline rec_ref ref_of(const char *base, const void *r) {
  return static_cast<rec_ref>((static_cast<const char *>(r) - base) / link_unit);
}

// One node per input file. The symbol file has one too, outside the infiles list.
struct infile {
  const char *name; // the name the report and messages show, e.g. "MAIN.xrf"
  const char *path; // the path opened on disk (case-matched); may differ from name
  uint64_t dev, ino; // the file found there, when its name was looked up; 0 where not
  infile *next;
  symtab procs;  // the module's local PROCs
  symtab locals; // the module's local symbols that are not PROCs
};

// One node per distinct file name, kept by refname.
struct fnode {
  const char *name;
  fnode *next; // the node added before this one
};

using compare_fn = int (*)(const symrec *, const symrec *);

// Every reference of the run. While reading, add_ref logs them in reading order; group_refs
// then sorts them once (a counting sort, stable) so that each symbol's references lie
// together in reading order, and frees the log. Writers only read the grouped arrays.
struct refstore {
  // A chunk of the log holds log_chunk references as three arrays: symbols (ref_id),
  // context ids and lines, ten bytes a reference.
  std::vector<char *> chunks; // in blocks from store_block, several chunks to a block
  size_t logged_count = 0;
  // Blocks for the log made ahead by the reading thread, for references logged on another
  // (reserve_log): the log takes them in order before making blocks of its own.
  std::vector<char *> ahead;
  size_t ahead_used = 0;
  // The reading thread's own: references the blocks made can still take, and whether a
  // block has been made at all.
  size_t room = 0;
  bool room_started = false;
  std::vector<refctx> ctxs;        // interned contexts; index 0 is unused
  std::vector<uint32_t> ctx_index; // open-addressed over ctxs; 0 is empty
  // After group_refs: which places of the range hold a referenced record, one bit per
  // link unit for the first marked_units units, and the marks before each line of
  // mark_line_bits bits; a referenced record's number is its rank among them (ref_number).
  // Kept beside the records rather than in each, since most records of a big code base
  // have no references: a bit per four bytes of the range, not four bytes a record.
  uint64_t *marks = nullptr;
  uint32_t *marks_before = nullptr;
  size_t marked_units = 0;
  // After group_refs: for a record numbered k, entries first[k] .. first[k + 1]
  // (ref_begin, ref_count). Blocks of the store, filled once by the grouping.
  uint32_t *first = nullptr;
  uint32_t *ctx = nullptr;
  int16_t *line = nullptr;
  bool grouped = false;
  // Which module each reference was read from, kept only where an output shows it
  // (keep_modules, set before reading): the log's runs of one module, in reading order,
  // and after group_refs each entry's run (ref_module). Four bytes a reference.
  struct module_run {
    size_t from; // the run's first reference in the log
    const infile *module;
  };
  bool keep_modules = false;
  std::vector<module_run> module_runs;
  uint32_t *module = nullptr;
};

// Links reach 8 gigabytes either way (link32), so no store's range is larger.
constexpr size_t max_range = size_t{8} << 30;

// The run's symbol store: the four global tables, the input list, the references, and
// the memory all of them live in. It owns that memory: the destructor frees every record,
// name and block, so a test or a fuzzer makes a fresh store per run and nothing needs
// resetting. Records never move; links between them are 32-bit distances (link32) within
// the one address range the store keeps them in.
struct store {
  run_threads threads; // the run's, set once it has seen its inputs
  symtab names{}; // the name index of the four global tables below
  symtab segsyms{nullptr, 0, 0, 0, &names, table_tag::seg, nullptr, nullptr};
  symtab publicsyms{nullptr, 0, 0, 0, &names, table_tag::pub, nullptr, nullptr};
  symtab publicprocs{nullptr, 0, 0, 0, &names, table_tag::pproc, nullptr, nullptr};
  // names referenced and not (yet) defined; count keeps the taken-over ones
  symtab unknowns{nullptr, 0, 0, 0, &names, table_tag::unknown, nullptr, nullptr};
  infile *infiles = nullptr; // cross-reference files; in command order once reading starts
  refstore refs;

  store() = default;
  ~store();
  store(const store &) = delete;
  store &operator=(const store &) = delete;

  // The memory behind store_alloc, store_block and the names; only store.cc looks inside.
  struct block;
  block *blocks = nullptr; // every block the store owns, newest first
  // store_alloc's memory, and so every record and interned name: one range reserved at
  // the first allocation and made usable in steps as it fills.
  char *range = nullptr;     // null until the first store_alloc
  size_t range_size = 0;     // bytes reserved
  size_t range_used = 0;     // bytes handed out from the start, which is never handed out
  size_t range_ready = 0;    // bytes usable from the start
  size_t range_max = max_range; // the most to reserve; less where the system refuses it
  // Once the range's steps are big, the next step is made usable before it is needed, and
  // the pages a little ahead of range_used are had by a thread of the store's own (the
  // pager), so that the thread filling the store does not stop to take each fresh page in
  // a fault. Joined by the destructor.
  struct pager;
  pager *paging = nullptr; // null until the steps are big, or where no thread can be had
  size_t range_ahead = 0;  // bytes usable from the start, the step made ahead included
  size_t range_paged = 0;  // bytes from the start whose pages the pager has been asked for
  size_t range_mark = 0;   // store_alloc looks at the range again past this many bytes
  size_t blocks_had_ahead = 0; // blocks taken made ahead (store_block_ahead), for tests
  char *name_pos = nullptr; // free space of the current name chunk
  size_t name_left = 0;
  struct fslot;
  fnode *fnames = nullptr;     // the file-name list, newest first
  fslot *fname_slot = nullptr; // open-addressed index over the list; fname_cap slots
  size_t fname_cap = 0;
  size_t fname_used = 0;
  const fslot *fname_last = nullptr; // the last name found: references come in runs from one file
  // The homes records share (set_home), of this module only: open-addressed by place in
  // the range (rec_ref), 0 empty, at most half full. A module's definitions come in runs
  // of one home: the last one found is tried first.
  std::vector<rec_ref> home_index;
  size_t home_count = 0; // in the index
  const symhome *home_last = nullptr;
  bool globals_listed = false; // list_globals has run, and nothing has been added since
  // Records whose definition was read with line 65535 (or -1), which the record's line
  // cannot tell from no definition; few or none, so kept apart (line_was_read), and
  // sorted once the inputs are read.
  std::vector<rec_ref> read_at_65535;
  // Where the store keeps modules (refs.keep_modules): the module each definition of a
  // global table was read from, in reading order; sorted by record once the inputs are
  // read, the last definition of a record counting, as its line and home do.
  struct defined_at {
    rec_ref rec;
    const infile *module;
  };
  std::vector<defined_at> defined_in;
};

// The module whose definition of r (a record of a global table) was read last; null when
// none was, or the store keeps no modules.
inline const infile *defining_module(const store &st, const symrec *r) {
  rec_ref ref = ref_of(st.range, r);
  auto it = std::upper_bound(st.defined_in.begin(), st.defined_in.end(), ref,
                             [](rec_ref x, const store::defined_at &d) { return x < d.rec; });
  return it != st.defined_in.begin() && (it - 1)->rec == ref ? (it - 1)->module : nullptr;
}

// Whether r's line comes from a definition that was read, 65535 included.
inline bool line_was_read(const store &st, const symrec *r) {
  if (r->line != undefined_line)
    return true;
  return std::binary_search(st.read_at_65535.begin(), st.read_at_65535.end(),
                            ref_of(st.range, r));
}

// table.cc
void init_table(symtab *t);
// Makes a record in st's memory; a name waiting in st.unknowns is taken over instead.
symrec *add_table(store &st, std::string_view name, symtab *t);
symrec *srch_table(std::string_view name, const symtab *t);
// The same, for a caller that looks one name up in several tables: hash it once.
symrec *add_table(store &st, std::string_view name, uint32_t hash, symtab *t);
symrec *srch_table(std::string_view name, uint32_t hash, const symtab *t);
// A table's records in some order, as rec_refs of the range that holds them all: half
// the memory of pointers, and the report keeps a big table's list while it prints it.
struct rec_list {
  std::unique_ptr<rec_ref[], decltype(&std::free)> refs{nullptr, &std::free};
  const char *base = nullptr;
  size_t size = 0;
  symrec *operator[](size_t i) const { return rec_at(base, refs[i]); }
};
// The records of t in cmp order (compnames, or complines under -SORTBYLINE): live entries.
// gathered, if given, is called once the table itself has been read: the sorting after
// that reads only the records. threads: how many may share a big table's sort.
rec_list sort_table(const symtab *t, compare_fn cmp, const std::function<void()> &gathered = {},
                    unsigned threads = 1);
// Slots take two to four times the memory of a list; searching a frozen table walks its
// list (nothing searches a module's tables once it is read), and adding to it brings its
// slots back.
void freeze_table(store &st, symtab *t);
// The table whose slots hold t's records: the name index for a global table.
inline const symtab *held_in(const symtab *t) { return t->index ? t->index : t; }
// Whether t's records are still reached through the name index's slots.
inline bool in_name_index(const symtab *t) { return t->index && !t->listed; }
inline symtab *held_in(symtab *t) { return t->index ? t->index : t; }
// Once nothing looks names up in the global tables any more (the symbol file is read),
// each keeps a list of its records instead and the name index gives back its slots: a
// big part of a big store. Listing, sorting and printing go on as before; searching a
// listed table walks its list, and adding to any table brings the index back first.
void list_globals(store &st);
// The list that holds t's records in place of slots (frozen or listed), or null.
inline const rec_ref *list_of(const symtab *t) { return t->frozen ? t->frozen : t->listed; }
// Calls fn(rec) for every record of t, in no particular order.
template <class Fn> void for_each_record(const symtab *t, Fn fn) {
  if (const rec_ref *list = list_of(t)) {
    for (size_t i = 0; i < t->live; i++)
      fn(rec_at(t->base, list[i]));
    return;
  }
  const symtab *held = held_in(t);
  for (size_t i = 0; i < held->cap; i++)
    if (const symslot &s = held->slots[i]; s.rec && key_tag(s.key) == t->tag)
      fn(rec_at(held->base, s.rec));
}
// The global records of one name, found with one probe of st's name index; null where
// a table has none. A reference looks for its name in them in a fixed order.
struct global_names {
  symrec *seg, *pub, *pproc, *unknown;
};
global_names srch_globals(const store &st, std::string_view name, uint32_t hash);
// In a big run a lookup in the name index misses the cache twice: the name's slot, then
// the record the slot names. A reader making lookups in a row overlaps those misses by
// asking early for the slot of a name some lookups ahead (fetch_slot), and for the record
// in the home slot of one about half as far ahead (fetch_record), whose slot has come by
// then. Hints only: nothing is read that a lookup would not read.
inline void fetch_slot(const store &st, uint32_t hash) {
  if (st.names.cap)
    __builtin_prefetch(&st.names.slots[hash & slot_hash_bits & (st.names.cap - 1)]);
}
inline void fetch_record(const store &st, uint32_t hash) {
  if (st.names.cap)
    if (rec_ref r = st.names.slots[hash & slot_hash_bits & (st.names.cap - 1)].rec)
      __builtin_prefetch(rec_at(st.names.base, r));
}
int compnames(const symrec *a, const symrec *b);
int complines(const symrec *a, const symrec *b);
uint32_t hash_name(std::string_view name);
bool is_named(const symrec *r, std::string_view name); // false for a null record
// The first byte of r's name; see name_of for the whole name.
inline const char *name_bytes(const symrec *r) { return reinterpret_cast<const char *>(r + 1); }
inline std::string_view name_of(const symrec *r) {
  return r->len < name_len_max ? std::string_view(name_bytes(r), r->len)
                               : std::string_view(name_bytes(r));
}
// A record of no table, undefined, with its name after it: what add_table puts in a table.
// with_addr: room for an address before it (symrec::addr), as a global table's record needs.
symrec *make_record(store &st, std::string_view name, bool with_addr = true);
// Gives r the home of seg, proc and file (each may be null; proc may be r itself),
// found among the homes made since the last end_homes or made there.
void set_home(store &st, symrec *r, const symrec *seg, const symrec *proc, const char *file);
// A module's homes are seldom another's: its PROCs and mostly its files are its own. Once
// a module is read its homes are no longer looked for, so their index stays small.
void end_homes(store &st);
// Mixes a place's three pointers into a hash, for the tables that intern places.
inline uint32_t hash_place(const void *seg, const void *proc, const void *file) {
  uint64_t h = reinterpret_cast<uintptr_t>(seg) * 0x9e3779b97f4a7c15ull;
  h ^= reinterpret_cast<uintptr_t>(proc) * 0xc2b2ae3d27d4eb4full;
  h ^= reinterpret_cast<uintptr_t>(file) * 0x165667b19e3779f9ull;
  return static_cast<uint32_t>(h >> 32 ^ h);
}

// refs.cc: grouped references.
//
// Reading:   uint32_t c = ref_context(st, seg, proc, file);  add_ref(st, sym, c, line);
// Then once: group_refs(st);  (the driver does it after the last cross-reference file)
// Writing:   for (const ref_group &g : grouped_refs(st, sym)) { g.seg, g.proc, g.file, g.lines }
// yields sym's references in reading order, one group per run of equal segment, PROC and
// file, exactly as the report groups them (a place that comes back after another starts a
// group of its own). Lines are not split to any width: that is the text writer's business.
// Works alike for records of every table, unknowns included.
uint32_t ref_context(store &st, const symrec *seg, const symrec *proc, const char *file);
void add_ref(store &st, const symrec *sym, uint32_t ctx, int16_t line);
// The same in two steps, for a reader that finds a symbol once and logs it many times:
// the log names a record by its place in the store's range, never 0.
inline uint32_t ref_id(const store &st, const symrec *sym) { return ref_of(st.range, sym); }
void add_ref(store &st, uint32_t id, uint32_t ctx, int16_t line);
// For references logged on a thread other than the reading one, which alone makes the
// store's blocks: the reader calls start_log_ahead once before handing any over, then
// reserve_log(st, n, &made) before it hands over up to n more references, and passes the
// blocks made with them; the logging thread gives those to take_log_blocks before it logs.
void start_log_ahead(store &st);
void reserve_log(store &st, size_t n, std::vector<char *> *made);
void take_log_blocks(store &st, const std::vector<char *> &blocks);
// threads: how many may share the work; 0 lets the size of the log decide.
void group_refs(store &st, unsigned threads = 0);

struct ref_group {
  const symrec *seg;  // null: none
  const symrec *proc; // null: none
  const char *file;   // null: none
  std::span<const int16_t> lines;
};

class ref_groups {
public:
  class iterator {
  public:
    iterator(const refstore *rs, size_t at, size_t end) : rs_(rs), at_(at), end_(end) { measure(); }
    ref_group operator*() const {
      const refctx &c = rs_->ctxs[rs_->ctx[at_]];
      return {c.seg, c.proc, c.file, std::span<const int16_t>(rs_->line + at_, run_)};
    }
    iterator &operator++() {
      at_ += run_;
      measure();
      return *this;
    }
    bool operator!=(const iterator &o) const { return at_ != o.at_; }
    bool operator==(const iterator &o) const { return at_ == o.at_; }

  private:
    void measure() {
      run_ = 0;
      if (at_ < end_) {
        uint32_t c = rs_->ctx[at_];
        while (at_ + run_ < end_ && rs_->ctx[at_ + run_] == c)
          run_++;
      }
    }
    const refstore *rs_;
    size_t at_, end_, run_ = 0;
  };
  ref_groups(const refstore *rs, size_t first, size_t n) : rs_(rs), first_(first), n_(n) {}
  iterator begin() const { return iterator(rs_, first_, first_ + n_); }
  iterator end() const { return iterator(rs_, first_ + n_, first_ + n_); }
  bool empty() const { return n_ == 0; }

private:
  const refstore *rs_;
  size_t first_, n_;
};

constexpr size_t mark_line_bits = 512; // a cache line of marks

// The bits set in x, without the library call the compiler makes for __builtin_popcountll
// where the instruction is not assumed.
inline uint32_t bits_set(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555u;
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fu;
  return static_cast<uint32_t>((x * 0x0101010101010101u) >> 56);
}

// r's number among the records with references, from 1 in the order of the range; 0 for
// a record without any, and for every record before group_refs has run.
inline uint32_t ref_number(const refstore &rs, size_t u) { // u: the record's place, ref_of
  if (u >= rs.marked_units)
    return 0; // made after the grouping
  uint64_t word = rs.marks[u / 64];
  uint64_t bit = uint64_t{1} << (u % 64);
  if (!(word & bit))
    return 0;
  uint32_t n = rs.marks_before[u / mark_line_bits];
  for (size_t w = u / mark_line_bits * (mark_line_bits / 64); w < u / 64; w++)
    n += bits_set(rs.marks[w]);
  return n + bits_set(word & (bit - 1)) + 1;
}
inline uint32_t ref_number(const store &st, const symrec *r) {
  return st.refs.marked_units ? ref_number(st.refs, ref_of(st.range, r)) : 0;
}

// Where r's references lie in the grouped arrays: entries begin .. end, none before
// group_refs has run. Finding them ranks r, so a caller that needs both ends or the count
// asks once.
struct ref_span {
  uint32_t begin = 0, end = 0;
  uint32_t count() const { return end - begin; }
};
inline ref_span refs_of(const store &st, const symrec *r) {
  uint32_t k = ref_number(st, r);
  return k ? ref_span{st.refs.first[k], st.refs.first[k + 1]} : ref_span{};
}
inline uint32_t ref_begin(const store &st, const symrec *r) { return refs_of(st, r).begin; }
inline uint32_t ref_count(const store &st, const symrec *r) { return refs_of(st, r).count(); }

// The module entry k of the grouped arrays was read from; null unless keep_modules was set.
inline const infile *ref_module(const store &st, size_t k) {
  return st.refs.module ? st.refs.module_runs[st.refs.module[k]].module : nullptr;
}

// Valid once group_refs has run; a symbol without references yields no group.
inline ref_groups grouped_refs(const store &st, const symrec *r) {
  ref_span s = refs_of(st, r);
  return ref_groups(&st.refs, s.begin, s.count());
}

// store.cc
size_t page_size(); // the system's, read once
const char *makename(store &st, std::string_view name);
// Interned: equal names, equal pointers. In st's range, aligned for a link (symrec::file).
const char *refname(store &st, std::string_view name);
const fnode *file_names(const store &st);             // head of the file-name list, newest first
// Zeroed memory that lives as long as st, in its range, where links reach it; align is a
// power of two. Past the range, the run is out of memory.
void *store_alloc(store &st, size_t size, size_t align = alignof(std::max_align_t));
// A block of its own, zeroed or not; given back by store_free or at st's end. A big
// zeroed block costs no pass over it: fresh pages from the system are zero already.
// at_once: the caller writes the block through at once, so its pages are had in big
// steps (huge pages for a block of several megabytes where the system allows them).
// False for a block filled by scattered writes while other memory is given back, whose
// pages must come only as they are written.
void *store_block(store &st, size_t size, bool zeroed = false, bool at_once = true);
// For a block that several threads write through at once, each its own share: where
// store_block(st, size) would have it on huge pages, it is; else it is mapped bare and
// *by_shares is set, and each thread has the pages of its share (have_pages) before it
// writes, where a populated block would have had them all on the calling thread.
void *shared_block(store &st, size_t size, bool *by_shares);
void store_free(store &st, void *block);
// Gives the system the whole pages of [from, to), inside a block read no more: they read
// as zeros if read again. A hint: where refused, nothing changes.
void drop_pages(const void *from, const void *to);
// Has the whole pages of [from, to) at once, one call instead of a fault per page. A hint:
// where refused, pages come as written.
void have_pages(const void *from, const void *to);
// Room in v for n, its new memory had at once (have_pages) rather than a fault a page as
// it is written: for a list that grows to megabytes while the run waits on its thread.
template <class T> void reserve_at_once(std::vector<T> &v, size_t n) {
  if (n <= v.capacity())
    return;
  std::vector<T> bigger;
  bigger.reserve(n);
  have_pages(bigger.data(), bigger.data() + n);
  bigger.insert(bigger.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
  v.swap(bigger);
}
// v.push_back(x), growing v as push_back would, through reserve_at_once.
template <class T> void push_at_once(std::vector<T> &v, const T &x) {
  if (v.size() == v.capacity())
    reserve_at_once(v, v.empty() ? 64 : 2 * v.capacity());
  v.push_back(x);
}
// Asks for a block of size bytes, for a store_block(st, size) with at_once to come, to be
// made meanwhile on the store's own thread, its first had bytes had: taking it then costs
// the caller no fault there. A hint: a store too small for that thread, or a block too
// small to gain by it, makes nothing ahead; a block asked for and not taken goes when
// others take its place, or with that thread.
void store_block_ahead(store &st, size_t size, size_t had = SIZE_MAX);
// Once the cross-reference files are read, the store grows no more to speak of: the thread
// that has its pages ahead stops, and gives back a block it made that nothing took.
void stop_paging(store &st);
template <class T> T *store_new(store &st) {
  return static_cast<T *>(store_alloc(st, sizeof(T), alignof(T)));
}

} // namespace telvo
