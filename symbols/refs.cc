// Grouped references: the contexts references are made in, the log of references in
// reading order, and the one grouping after reading that every writer then reads.

#include <algorithm>
#include <cstring>

#include "driver/driver.h"
#include "symbols/symbols.h"

namespace telvo {

// A chunk of the log is a megabyte or so: the log grows without ever copying itself.
constexpr size_t log_chunk = 64 * 1024;
constexpr size_t log_entry = 2 * sizeof(uint32_t) + sizeof(int16_t);

static uint32_t hash_ctx(const symrec *seg, const symrec *proc, const char *file) {
  uint64_t h = reinterpret_cast<uintptr_t>(seg) * 0x9e3779b97f4a7c15ull;
  h ^= reinterpret_cast<uintptr_t>(proc) * 0xc2b2ae3d27d4eb4full;
  h ^= reinterpret_cast<uintptr_t>(file) * 0x165667b19e3779f9ull;
  return static_cast<uint32_t>(h >> 32 ^ h);
}

static void index_ctx(refstore &rs, uint32_t id) {
  const refctx &c = rs.ctxs[id];
  size_t mask = rs.ctx_index.size() - 1;
  size_t i = hash_ctx(c.seg, c.proc, c.file) & mask;
  while (rs.ctx_index[i])
    i = (i + 1) & mask;
  rs.ctx_index[i] = id;
}

uint32_t ref_context(store &st, const symrec *seg, const symrec *proc, const char *file) {
  refstore &rs = st.refs;
  if (rs.ctxs.empty())
    rs.ctxs.push_back({}); // id 0 marks an empty slot of the index
  if (!rs.ctx_index.empty()) {
    size_t mask = rs.ctx_index.size() - 1;
    for (size_t i = hash_ctx(seg, proc, file) & mask; rs.ctx_index[i]; i = (i + 1) & mask) {
      const refctx &c = rs.ctxs[rs.ctx_index[i]];
      if (c.seg == seg && c.proc == proc && c.file == file)
        return rs.ctx_index[i];
    }
  }
  auto id = static_cast<uint32_t>(rs.ctxs.size());
  rs.ctxs.push_back({seg, proc, file});
  if (2 * rs.ctxs.size() > rs.ctx_index.size()) {
    rs.ctx_index.assign(rs.ctx_index.empty() ? 64 : 2 * rs.ctx_index.size(), 0);
    for (uint32_t j = 1; j < rs.ctxs.size(); j++)
      index_ctx(rs, j);
  } else {
    index_ctx(rs, id);
  }
  return id;
}

static uint32_t *chunk_syms(char *c) { return reinterpret_cast<uint32_t *>(c); }
static uint32_t *chunk_ctxs(char *c) { return reinterpret_cast<uint32_t *>(c) + log_chunk; }
static int16_t *chunk_lines(char *c) {
  return reinterpret_cast<int16_t *>(reinterpret_cast<uint32_t *>(c) + 2 * log_chunk);
}

void add_ref(store &st, symrec *sym, uint32_t ctx, int16_t line) {
  refstore &rs = st.refs;
  // Positions are 32 bits wide: a run of four billion references ends as one out of memory.
  if (rs.logged_count >= UINT32_MAX - 1)
    out_of_memory("FATAL ERROR: Out of memory. \n");
  if (!sym->id) {
    if (rs.syms.empty())
      rs.syms.push_back(nullptr);
    sym->id = static_cast<uint32_t>(rs.syms.size());
    rs.syms.push_back(sym);
  }
  size_t at = rs.logged_count % log_chunk;
  if (at == 0) {
    rs.chunks.reserve(rs.chunks.size() + 1);
    rs.chunks.push_back(static_cast<char *>(store_block(st, log_chunk * log_entry)));
  }
  char *c = rs.chunks.back();
  chunk_syms(c)[at] = sym->id;
  chunk_ctxs(c)[at] = ctx;
  chunk_lines(c)[at] = line;
  rs.logged_count++;
}

// Two passes over the log: count each symbol's references, then place each at its
// symbol's next free position. A symbol's block begins where its first reference is met,
// and the placing pass keeps reading order within every block. Each chunk of the log is
// given back as soon as the placing pass is through with it.
void group_refs(store &st) {
  refstore &rs = st.refs;
  if (rs.grouped)
    return;
  rs.grouped = true;
  size_t n = rs.logged_count;
  for (size_t i = 0; i < n; i += log_chunk) {
    const uint32_t *ids = chunk_syms(rs.chunks[i / log_chunk]);
    for (size_t j = 0, m = std::min(log_chunk, n - i); j < m; j++) {
      symrec *s = rs.syms[ids[j]];
      if (s->nrefs++ == 0)
        s->first_ref = UINT32_MAX; // no block yet
    }
  }
  rs.ctx = static_cast<uint32_t *>(store_block(st, n * sizeof(uint32_t)));
  rs.line = static_cast<int16_t *>(store_block(st, n * sizeof(int16_t)));
  uint32_t next = 0;
  for (size_t i = 0; i < n; i += log_chunk) {
    char *c = rs.chunks[i / log_chunk];
    const uint32_t *ids = chunk_syms(c);
    const uint32_t *ctxs = chunk_ctxs(c);
    const int16_t *lines = chunk_lines(c);
    for (size_t j = 0, m = std::min(log_chunk, n - i); j < m; j++) {
      symrec *s = rs.syms[ids[j]];
      if (s->first_ref == UINT32_MAX) {
        s->first_ref = next;
        next += s->nrefs;
        s->nrefs = 0;
      }
      uint32_t at = s->first_ref + s->nrefs++;
      rs.ctx[at] = ctxs[j];
      rs.line[at] = lines[j];
    }
    store_free(st, c);
    rs.chunks[i / log_chunk] = nullptr;
  }
  rs.chunks.clear();
  rs.chunks.shrink_to_fit();
  rs.syms.clear();
  rs.syms.shrink_to_fit();
  rs.logged_count = 0;
}

} // namespace telvo
