// Grouped references: the contexts references are made in, the log of references in
// reading order, and the one grouping after reading that every writer then reads.

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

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

uint32_t ref_id(store &st, symrec *sym) {
  refstore &rs = st.refs;
  if (!sym->id) {
    if (rs.syms.empty())
      rs.syms.push_back(nullptr);
    sym->id = static_cast<uint32_t>(rs.syms.size());
    rs.syms.push_back(sym);
  }
  return sym->id;
}

void add_ref(store &st, symrec *sym, uint32_t ctx, int16_t line) {
  add_ref(st, ref_id(st, sym), ctx, line);
}

void add_ref(store &st, uint32_t id, uint32_t ctx, int16_t line) {
  refstore &rs = st.refs;
  // Positions are 32 bits wide: a run of four billion references ends as one out of memory.
  if (rs.logged_count >= UINT32_MAX - 1)
    out_of_memory("FATAL ERROR: Out of memory. \n");
  size_t at = rs.logged_count % log_chunk;
  if (at == 0) {
    rs.chunks.reserve(rs.chunks.size() + 1);
    rs.chunks.push_back(static_cast<char *>(store_block(st, log_chunk * log_entry, false, true)));
  }
  char *c = rs.chunks.back();
  chunk_syms(c)[at] = id;
  chunk_ctxs(c)[at] = ctx;
  chunk_lines(c)[at] = line;
  rs.logged_count++;
}

// Gives the system the whole pages of [from, to): a chunk of the log keeps its place in
// the store, but what grouping has moved out of it takes no memory any more.
static void drop_pages(void *from, void *to) {
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t a = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
  uintptr_t b = reinterpret_cast<uintptr_t>(to) & ~(page - 1);
  if (a < b)
    madvise(reinterpret_cast<void *>(a), b - a, MADV_DONTNEED);
}

// A counting sort of the log. Symbol ids are handed out in order of first reference, so
// the symbols' blocks lie in id order and one pass over the ids places them. The grouped
// arrays are then filled in bands of symbols, one pass over the log each: a pass moves
// its band's references out and packs the rest of each chunk to the chunk's front, in
// order, giving back the pages that empties. So the log shrinks as the grouped arrays
// fill (their pages are the system's only once written), and the two never take their
// whole memory at once.
constexpr size_t band_refs = 1 << 15; // at least this many references to a band
constexpr size_t max_bands = 4;

void group_refs(store &st) {
  refstore &rs = st.refs;
  if (rs.grouped)
    return;
  rs.grouped = true;
  size_t n = rs.logged_count;
  std::vector<uint32_t> held; // references still in each chunk
  for (size_t i = 0; i < n; i += log_chunk) {
    const uint32_t *ids = chunk_syms(rs.chunks[i / log_chunk]);
    size_t m = std::min(log_chunk, n - i);
    held.push_back(static_cast<uint32_t>(m));
    for (size_t j = 0; j < m; j++)
      rs.syms[ids[j]]->nrefs++;
  }
  size_t bands = std::clamp<size_t>(n / band_refs, 1, max_bands);
  std::vector<uint32_t> band_end; // the first id after each band
  uint32_t next = 0;
  for (uint32_t id = 1; id < rs.syms.size(); id++) {
    symrec *s = rs.syms[id];
    s->first_ref = next;
    next += s->nrefs;
    s->nrefs = 0;
    if (next >= n * (band_end.size() + 1) / bands)
      band_end.push_back(id + 1);
  }
  if (band_end.empty() || band_end.back() != rs.syms.size())
    band_end.push_back(static_cast<uint32_t>(rs.syms.size()));
  rs.ctx = static_cast<uint32_t *>(store_block(st, n * sizeof(uint32_t)));
  rs.line = static_cast<int16_t *>(store_block(st, n * sizeof(int16_t)));
  uint32_t lo = 0;
  for (size_t b = 0; b < band_end.size(); b++) {
    uint32_t hi = band_end[b];
    bool last = b + 1 == band_end.size();
    for (size_t k = 0; k < held.size(); k++) {
      char *c = rs.chunks[k];
      uint32_t *ids = chunk_syms(c);
      uint32_t *ctxs = chunk_ctxs(c);
      int16_t *lines = chunk_lines(c);
      size_t kept = 0;
      for (size_t j = 0, m = held[k]; j < m; j++) {
        uint32_t id = ids[j];
        if (id >= lo && id < hi) {
          symrec *s = rs.syms[id];
          uint32_t at = s->first_ref + s->nrefs++;
          rs.ctx[at] = ctxs[j];
          rs.line[at] = lines[j];
        } else {
          ids[kept] = id;
          ctxs[kept] = ctxs[j];
          lines[kept] = lines[j];
          kept++;
        }
      }
      if (last) {
        store_free(st, c);
        rs.chunks[k] = nullptr;
      } else {
        drop_pages(ids + kept, ids + held[k]);
        drop_pages(ctxs + kept, ctxs + held[k]);
        drop_pages(lines + kept, lines + held[k]);
        held[k] = static_cast<uint32_t>(kept);
      }
    }
    lo = hi;
  }
  rs.chunks.clear();
  rs.chunks.shrink_to_fit();
  rs.syms.clear();
  rs.syms.shrink_to_fit();
  rs.logged_count = 0;
}

} // namespace telvo
