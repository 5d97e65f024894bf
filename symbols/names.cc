// Where records and names live: the record arena, the name pool (makename) and the
// list of distinct file names (refname). Nothing here is freed before release_store.

#include <cstdlib>
#include <cstring>

#include "driver/driver.h"
#include "symbols/symbols.h"

namespace telvo {

namespace {

// Records are bump-allocated from big blocks: a malloc per record would cost more time
// and more memory than the record itself.
constexpr size_t arena_block = 1 << 20;

struct block {
  block *next;
  size_t size;
};

block *blocks;      // every block the store owns, newest first
char *arena_pos;    // free space of the newest record block
size_t arena_left;

char *name_pos;     // free space of the current name chunk
size_t name_left;

fnode *fnames;      // the file-name list, newest first
fnode **fname_slot; // open-addressed index over the list; fname_cap slots
size_t fname_cap;
size_t fname_used;

void *take_block(size_t size) {
  auto *b = static_cast<block *>(anew(sizeof(block) + size));
  b->next = blocks;
  b->size = size;
  blocks = b;
  return b + 1;
}

} // namespace

void *store_alloc(size_t size) {
  size = (size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  if (size > arena_left) {
    if (size > arena_block / 4) {
      void *p = take_block(size);
      std::memset(p, 0, size);
      return p;
    }
    arena_pos = static_cast<char *>(take_block(arena_block));
    arena_left = arena_block;
  }
  void *p = arena_pos;
  std::memset(p, 0, size);
  arena_pos += size;
  arena_left -= size;
  return p;
}

// Names are packed into chunks; a name that does not fit in what is left of the current
// chunk opens a new one, and the rest of the old chunk stays unused. A name longer than
// a chunk gets a block of its own and leaves the current chunk as it is.
const char *makename(std::string_view name) {
  size_t need = name.size() + 1;
  char *p;
  if (need > name_chunk) {
    p = static_cast<char *>(take_block(need));
  } else {
    if (need > name_left) {
      name_pos = static_cast<char *>(take_block(name_chunk));
      name_left = name_chunk;
    }
    p = name_pos;
    name_pos += need;
    name_left -= need;
  }
  std::memcpy(p, name.data(), name.size());
  p[name.size()] = '\0';
  return p;
}

static void fname_insert(fnode *n) {
  size_t mask = fname_cap - 1;
  size_t i = hash_name(n->name) & mask;
  while (fname_slot[i])
    i = (i + 1) & mask;
  fname_slot[i] = n;
  fname_used++;
}

static void fname_grow() {
  size_t cap = fname_cap ? fname_cap * 2 : 64;
  std::free(fname_slot);
  fname_slot = static_cast<fnode **>(anew(cap * sizeof(fnode *)));
  std::memset(fname_slot, 0, cap * sizeof(fnode *));
  fname_cap = cap;
  fname_used = 0;
  for (fnode *n = fnames; n; n = n->next)
    fname_insert(n);
}

// The list itself is kept newest first as before; the index only finds a node without
// walking the list, which matters when millions of references name thousands of files.
const char *refname(std::string_view name) {
  if (fname_cap) {
    size_t mask = fname_cap - 1;
    for (size_t i = hash_name(name) & mask; fname_slot[i]; i = (i + 1) & mask)
      if (name == fname_slot[i]->name)
        return fname_slot[i]->name;
  }
  auto *n = store_new<fnode>();
  char *copy = static_cast<char *>(store_alloc(name.size() + 1));
  std::memcpy(copy, name.data(), name.size());
  n->name = copy;
  n->next = fnames;
  fnames = n;
  if (2 * (fname_used + 1) > fname_cap)
    fname_grow();
  else
    fname_insert(n);
  return copy;
}

fnode *file_names() { return fnames; }

void release_store() {
  while (blocks) {
    block *b = blocks;
    blocks = b->next;
    std::free(b);
  }
  arena_pos = nullptr;
  arena_left = 0;
  name_pos = nullptr;
  name_left = 0;
  fnames = nullptr;
  std::free(fname_slot);
  fname_slot = nullptr;
  fname_cap = 0;
  fname_used = 0;
  for (symtab *t : {&segsyms, &publicsyms, &publicprocs, &unknowns})
    *t = symtab{};
}

} // namespace telvo
