// The symbol store: records, tables, the name pool and the interned file names.
// Every other folder includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace telvo {

// One record per name and table. Records are made only by add_table, come from the
// store's arena and never move, so every link to one stays valid for the whole run.
struct symrec {
  const char *name; // in the name pool
  const char *file; // home file (interned by refname); null when it is the module itself
  symrec *seg;      // home segment, a record of segsyms; null when none
  symrec *proc;     // home PROC, in the module's procs or in publicprocs; null when none
  uint32_t first_ref; // this symbol's references, grouped once after reading (group_refs)
  uint32_t nrefs;     // how many; the references are store::refs.line[first_ref ...]
  uint32_t addr;    // from the linker symbol file; 0 until then
  uint32_t len;     // of name, saturated at name_len_max
  uint16_t line;    // 65535 until the name's definition has been read
};

constexpr uint16_t undefined_line = 65535;
constexpr size_t name_chunk = 64 * 1024; // makename packs names into chunks of this size
constexpr uint32_t name_len_max = UINT32_MAX; // symrec.len of a name this long or longer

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
struct symslot {
  symrec *rec; // null: empty
  uint32_t hash;
};

struct symtab {
  symslot *slots; // cap slots; null until the first add
  size_t cap;     // zero or a power of two; at most half in use, so that misses stay short
  size_t count;   // records add_table has put here; unknowns keeps counting taken-over ones
  size_t live;    // records in the table now
};

// One node per input file. The symbol file has one too, outside the infiles list.
struct infile {
  const char *name; // the name the report and messages show, e.g. "MAIN.xrf"
  const char *path; // the path opened on disk (case-matched); may differ from name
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
  struct logged {
    symrec *sym;
    uint32_t ctx;
    int16_t line;
  };
  std::vector<logged *> chunks; // log_chunk entries each, from store_block
  size_t logged_count = 0;
  std::vector<refctx> ctxs;     // interned contexts; index 0 is unused
  std::vector<uint32_t> ctx_index; // open-addressed over ctxs; 0 is empty
  // After group_refs: for symbol r, entries r->first_ref .. + r->nrefs.
  std::vector<uint32_t> ctx;
  std::vector<int16_t> line;
  bool grouped = false;
};

// The run's symbol store: the four global tables, the input list and the references.
struct store {
  symtab segsyms;
  symtab publicsyms;
  symtab publicprocs;
  symtab unknowns; // names referenced and not (yet) defined; count keeps the taken-over ones
  infile *infiles = nullptr; // cross-reference files; in command order once reading starts
  refstore refs;
};

// The run's store. Until it is passed to everyone explicitly, the old names refer into it.
extern store the_store;
extern symtab &segsyms;
extern symtab &publicsyms;
extern symtab &publicprocs;
extern symtab &unknowns;
extern infile *&infiles;
extern compare_fn scomp; // compnames, or complines under -SORTBYLINE

// table.cc
void init_table(symtab *t);
symrec *add_table(std::string_view name, symtab *t);
symrec *srch_table(std::string_view name, const symtab *t);
// The same, for a caller that looks one name up in several tables: hash it once.
symrec *add_table(std::string_view name, uint32_t hash, symtab *t);
symrec *srch_table(std::string_view name, uint32_t hash, const symtab *t);
symrec **sort_table(const symtab *t); // count entries; the caller frees it with free()
int compnames(const symrec *a, const symrec *b);
int complines(const symrec *a, const symrec *b);
uint32_t hash_name(std::string_view name);
bool is_named(const symrec *r, std::string_view name); // false for a null record
inline std::string_view name_of(const symrec *r) {
  return r->len < name_len_max ? std::string_view(r->name, r->len) : std::string_view(r->name);
}

// refs.cc: grouped references.
//
// Reading:   uint32_t c = ref_context(seg, proc, file);  add_ref(sym, c, line);
// Then once: group_refs();  (the driver does it after the last cross-reference file)
// Writing:   for (const ref_group &g : grouped_refs(st, sym)) { g.seg, g.proc, g.file, g.lines }
// yields sym's references in reading order, one group per run of equal segment, PROC and
// file, exactly as the report groups them (a place that comes back after another starts a
// group of its own). Lines are not split to any width: that is the text writer's business.
// Works alike for records of every table, unknowns included.
uint32_t ref_context(const symrec *seg, const symrec *proc, const char *file);
void add_ref(symrec *sym, uint32_t ctx, int16_t line);
void group_refs();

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
      return {c.seg, c.proc, c.file, std::span<const int16_t>(rs_->line.data() + at_, run_)};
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

// Valid once group_refs has run; a symbol without references yields no group.
inline ref_groups grouped_refs(const store &st, const symrec *r) {
  return ref_groups(&st.refs, r->first_ref, st.refs.grouped ? r->nrefs : 0);
}

// names.cc
const char *makename(std::string_view name);
const char *refname(std::string_view name);
fnode *file_names(); // head of the file-name list, newest first
// Zeroed memory that lives until release_store; align is a power of two.
void *store_alloc(size_t size, size_t align = alignof(std::max_align_t));
void *store_block(size_t size); // a block of its own, not zeroed; store_free or release_store
void store_free(void *block);
template <class T> T *store_new() { return static_cast<T *>(store_alloc(sizeof(T), alignof(T))); }
// Forgets every record, name and file name, and empties the four global tables; a new
// run in the same process (a test, a fuzzer) starts from here.
void release_store();

} // namespace telvo
