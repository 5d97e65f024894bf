// Where records and names live: the record arena, the name pool (makename) and the
// list of distinct file names (refname). Nothing here is freed before release_store,
// except the slot arrays that tables outgrow.

#include <cstdlib>
#include <cstring>

#include "driver/driver.h"
#include "symbols/symbols.h"

namespace telvo {

namespace {

// Every block the store owns is on one list, so that release_store can give all of it
// back and store_free can give back one.
struct block {
  block *prev;
  block *next;
};
static_assert(sizeof(block) % alignof(std::max_align_t) == 0);

block *blocks; // newest first

// Records are bump-allocated from blocks that double up to a megabyte: a malloc per
// record would cost more time and memory than the record, and a small run (a test, a
// fuzz input) should not pay for a big block.
constexpr size_t arena_first = 64 * 1024;
constexpr size_t arena_max = 1 << 20;
char *arena_pos; // free space of the newest record block
size_t arena_left;
size_t arena_next = arena_first;

char *name_pos; // free space of the current name chunk
size_t name_left;

struct fslot {
  fnode *node; // null: empty
  uint32_t hash;
  size_t len;
};

fnode *fnames;     // the file-name list, newest first
fslot *fname_slot; // open-addressed index over the list; fname_cap slots
size_t fname_cap;
size_t fname_used;
const fslot *fname_last; // the last name found: references come in runs from one file

void *link_block(block *b) {
  if (!b)
    out_of_memory("FATAL ERROR: Out of memory. \n");
  b->prev = nullptr;
  b->next = blocks;
  if (blocks)
    blocks->prev = b;
  blocks = b;
  return b + 1;
}

void *zeroed_block(size_t size) {
  return link_block(static_cast<block *>(sys_alloc(sizeof(block) + size, true)));
}

} // namespace

void *store_block(size_t size) {
  return link_block(static_cast<block *>(sys_alloc(sizeof(block) + size, false)));
}

void store_free(void *p) {
  if (!p)
    return;
  block *b = static_cast<block *>(p) - 1;
  (b->prev ? b->prev->next : blocks) = b->next;
  if (b->next)
    b->next->prev = b->prev;
  std::free(b);
}

// Records are packed at their own alignment: a reference record rounded up to 16 bytes
// would waste a sixth of the biggest structure the store holds.
void *store_alloc(size_t size, size_t align) {
  size_t pad = static_cast<size_t>(-reinterpret_cast<uintptr_t>(arena_pos)) & (align - 1);
  if (pad + size > arena_left) {
    if (size > arena_max / 4)
      return zeroed_block(size);
    arena_pos = static_cast<char *>(zeroed_block(arena_next));
    arena_left = arena_next;
    if (arena_next < arena_max)
      arena_next *= 2;
    pad = 0; // blocks are aligned for anything
  }
  arena_pos += pad;
  arena_left -= pad;
  void *p = arena_pos; // zero since calloc made its block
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
    p = static_cast<char *>(store_block(need));
  } else {
    if (need > name_left) {
      name_pos = static_cast<char *>(store_block(name_chunk));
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

static bool same_file(const fslot *s, std::string_view name, uint32_t h) {
  return s->hash == h && s->len == name.size() &&
         std::memcmp(s->node->name, name.data(), name.size()) == 0;
}

static void fname_insert(fnode *n, uint32_t h, size_t len) {
  size_t mask = fname_cap - 1;
  size_t i = h & mask;
  while (fname_slot[i].node)
    i = (i + 1) & mask;
  fname_slot[i] = {n, h, len};
  fname_used++;
}

static void fname_grow() {
  fslot *old = fname_slot;
  size_t old_cap = fname_cap;
  fname_cap = fname_cap ? fname_cap * 2 : 64;
  fname_slot = static_cast<fslot *>(store_block(fname_cap * sizeof(fslot)));
  std::memset(fname_slot, 0, fname_cap * sizeof(fslot));
  fname_used = 0;
  for (size_t i = 0; i < old_cap; i++)
    if (old[i].node)
      fname_insert(old[i].node, old[i].hash, old[i].len);
  store_free(old);
  fname_last = nullptr;
}

// The list itself is kept newest first as before; the index only finds a node without
// walking the list, which matters when millions of references name thousands of files.
const char *refname(std::string_view name) {
  uint32_t h = hash_name(name);
  if (fname_last && same_file(fname_last, name, h))
    return fname_last->node->name;
  if (fname_cap) {
    size_t mask = fname_cap - 1;
    for (size_t i = h & mask; fname_slot[i].node; i = (i + 1) & mask)
      if (same_file(&fname_slot[i], name, h)) {
        fname_last = &fname_slot[i];
        return fname_slot[i].node->name;
      }
  }
  auto *n = store_new<fnode>();
  char *copy = static_cast<char *>(store_alloc(name.size() + 1, 1));
  std::memcpy(copy, name.data(), name.size());
  n->name = copy;
  n->next = fnames;
  fnames = n;
  if (2 * (fname_used + 1) > fname_cap)
    fname_grow();
  fname_insert(n, h, name.size());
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
  arena_next = arena_first;
  name_pos = nullptr;
  name_left = 0;
  fnames = nullptr;
  fname_slot = nullptr;
  fname_cap = 0;
  fname_used = 0;
  fname_last = nullptr;
  the_store = store{};
}

} // namespace telvo
