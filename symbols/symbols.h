// The symbol store: records, tables, the name pool and the interned file names.
// Every other folder includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace telvo {

struct refrec;

// One record per name and table. Records are made only by add_table, come from the
// store's arena and never move, so every link to one stays valid for the whole run.
struct symrec {
  const char *name; // in the name pool
  const char *file; // home file (interned by refname); null when it is the module itself
  symrec *seg;      // home segment, a record of segsyms; null when none
  symrec *proc;     // home PROC, in the module's procs or in publicprocs; null when none
  refrec *refs;     // newest first while reading; print_refs reverses it once
  uint32_t addr;    // from the linker symbol file; 0 until then
  uint32_t len;     // of name, saturated at name_len_max
  uint16_t line;    // 65535 until the name's definition has been read
};

constexpr uint16_t undefined_line = 65535;
constexpr size_t name_chunk = 64 * 1024; // makename packs names into chunks of this size
constexpr uint32_t name_len_max = UINT32_MAX; // symrec.len of a name this long or longer

struct refrec {
  refrec *next;     // the next older reference to the same name
  symrec *seg;      // segment in force at the reference, or null
  symrec *proc;     // PROC in force at the reference, or null
  const char *file; // interned: equal files have equal pointers
  int16_t line;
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

extern symtab segsyms;
extern symtab publicsyms;
extern symtab publicprocs;
extern symtab unknowns;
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
