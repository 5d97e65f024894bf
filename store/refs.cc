// Grouped references: the contexts references are made in, the log of references in
// reading order, and the one grouping after reading that every writer then reads.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "base/base.h"
#include "store/store.h"

namespace telvo {

// A chunk of the log is a megabyte or so: the log grows without ever copying itself.
// Chunks come from the store sixteen at a time, in a block big enough for huge pages, as
// filling the log page by page costs a page fault for every 400 references. The first
// block stays on small pages: a small run touches just a few of them.
constexpr size_t log_chunk = 64 * 1024;
constexpr size_t log_entry = 2 * sizeof(uint32_t) + sizeof(int16_t);
constexpr size_t chunk_bytes = log_chunk * log_entry;
constexpr size_t chunks_per_block = 16;

static void index_ctx(refstore &rs, uint32_t id) {
  const refctx &c = rs.ctxs[id];
  size_t mask = rs.ctx_index.size() - 1;
  size_t i = hash_place(c.seg, c.proc, c.file) & mask;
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
    for (size_t i = hash_place(seg, proc, file) & mask; rs.ctx_index[i]; i = (i + 1) & mask) {
      const refctx &c = rs.ctxs[rs.ctx_index[i]];
      if (c.seg == seg && c.proc == proc && c.file == file)
        return rs.ctx_index[i];
    }
  }
  auto id = static_cast<uint32_t>(rs.ctxs.size());
  push_at_once(rs.ctxs, refctx{seg, proc, file});
  if (2 * rs.ctxs.size() > rs.ctx_index.size()) {
    size_t slots = rs.ctx_index.empty() ? 64 : 2 * rs.ctx_index.size();
    std::vector<uint32_t> index;
    reserve_at_once(index, slots);
    index.resize(slots, 0);
    rs.ctx_index.swap(index);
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

void add_ref(store &st, const symrec *sym, uint32_t ctx, int16_t line) {
  add_ref(st, ref_id(st, sym), ctx, line);
}

void add_ref(store &st, uint32_t id, uint32_t ctx, int16_t line) {
  refstore &rs = st.refs;
  // Positions are 32 bits wide: a run of four billion references ends as one out of memory,
  // told by the reading thread when the log is kept on another.
  if (rs.logged_count >= UINT32_MAX - 1)
    out_of_memory("FATAL ERROR: Out of memory. \n");
  size_t at = rs.logged_count % log_chunk;
  if (at == 0) {
    size_t k = rs.chunks.size();
    rs.chunks.reserve(k + 1);
    if (k % chunks_per_block == 0)
      rs.chunks.push_back(rs.ahead_used < rs.ahead.size()
                              ? rs.ahead[rs.ahead_used++]
                              : static_cast<char *>(store_block(st, chunks_per_block * chunk_bytes,
                                                                false, k > 0)));
    else
      rs.chunks.push_back(rs.chunks.back() + chunk_bytes);
    // The first block is on small pages, so that a small run takes just the few it
    // writes; a run that gets past its first chunk has the pages of each further chunk of
    // it in one call, where writing them would take a fault for every 400 references.
    if (k % chunks_per_block && k < chunks_per_block)
      have_pages(rs.chunks.back(), rs.chunks.back() + chunk_bytes);
  }
  char *c = rs.chunks.back();
  chunk_syms(c)[at] = id;
  chunk_ctxs(c)[at] = ctx;
  chunk_lines(c)[at] = line;
  rs.logged_count++;
}

constexpr size_t block_refs = chunks_per_block * log_chunk;

void start_log_ahead(store &st) {
  refstore &rs = st.refs;
  size_t blocks = (rs.chunks.size() + chunks_per_block - 1) / chunks_per_block;
  blocks += rs.ahead.size() - rs.ahead_used;
  size_t cap = blocks * block_refs;
  rs.room = cap > rs.logged_count ? cap - rs.logged_count : 0;
  rs.room_started = blocks > 0;
}

// The first block stays on small pages, as add_ref's does. Once most of a block is
// spoken for, the next is made ahead with its first huge page had: making it here would
// otherwise take that page's fault (its header is written at once), two megabytes zeroed
// on the reading thread, and the logger finds its first chunks present.
void reserve_log(store &st, size_t n, std::vector<char *> *made) {
  refstore &rs = st.refs;
  while (rs.room < n) {
    made->reserve(made->size() + 1);
    made->push_back(
        static_cast<char *>(store_block(st, block_refs * log_entry, false, rs.room_started)));
    rs.room_started = true;
    rs.room += block_refs;
  }
  rs.room -= n;
  if (rs.room_started && rs.room < block_refs / 8)
    store_block_ahead(st, block_refs * log_entry, 2 << 20);
}

void take_log_blocks(store &st, const std::vector<char *> &blocks) {
  st.refs.ahead.insert(st.refs.ahead.end(), blocks.begin(), blocks.end());
}

// What a part of the grouping has moved out of the log, given back to the system a few
// megabytes at a time: every call makes all the threads' CPUs forget their address
// translations, and one that ends inside a huge page splits it, both of which cost more
// than freeing the pages. Only whole chunks are given back; the log's last goes with the
// log at the end.
constexpr size_t give_back_bytes = size_t{2} << 20;

class given_back {
public:
  void add(const char *from, const char *to) {
    if (from != to_) {
      flush();
      from_ = from;
    }
    to_ = to;
    if (static_cast<size_t>(to_ - from_) >= give_back_bytes)
      flush();
  }
  void flush() {
    drop_pages(from_, to_);
    from_ = to_;
  }

private:
  const char *from_ = nullptr;
  const char *to_ = nullptr;
};

// A counting sort of the log in two steps, each shared out among threads.
// The log names each reference's record by its place in the range. Marking those places
// and counting the marks numbers the referenced records 1, 2, ... in the order of the
// range (ref_number), and each reference's entry in the log is given its record's number.
// Then every reference goes to its band, a range of a few thousand symbol numbers whose
// references lie together in the grouped arrays: the log is cut into one part per thread,
// each part counts its references per band and then moves them to its place within each
// band, so that a band holds its references in reading order. The log's pages go back to
// the system as they are moved, while the grouped arrays fill.
// Then each band is sorted by symbol where it lies, through a band-sized copy: its
// writes stay within a cache-sized window, and no memory beyond the log is ever needed
// but the band-relative ids, two bytes a reference.
// The symbols' blocks lie in the order of their numbers, as the bands do.
constexpr size_t max_bands = 64;        // fewer, unless a band would pass 65536 symbols
constexpr size_t parallel_refs = 1 << 16; // fewer references are grouped on one thread
constexpr size_t piece = log_chunk;       // references moved at a time

void group_refs(store &st, unsigned threads) {
  refstore &rs = st.refs;
  if (rs.grouped)
    return;
  rs.grouped = true;
  size_t n = rs.logged_count;
  if (threads == 0)
    threads = n < parallel_refs ? 1 : st.threads.workers();
  size_t parts = threads;
  // Parts begin on a chunk, so that all but the log's last chunk are moved whole by one
  // part and can be given back whole.
  auto part_start = [&](size_t p) {
    return p == parts ? n : std::min(n, (n * p / parts + log_chunk / 2) / log_chunk * log_chunk);
  };
  // Calls fn(chunk, from, to) for the log entries of part p, a piece at a time.
  auto each_piece = [&](size_t p, auto fn) {
    for (size_t i = part_start(p), end = part_start(p + 1); i < end;) {
      size_t j = i % log_chunk;
      size_t m = std::min({end - i, log_chunk - j, piece});
      fn(rs.chunks[i / log_chunk], j, j + m);
      i += m;
    }
  };

  size_t nsyms = 0; // numbers below this; 0 is none
  if (n) {
    // A bit for every link unit the records may lie in, in whole lines of bits.
    size_t lines = (st.range_used / link_unit + mark_line_bits - 1) / mark_line_bits;
    size_t words = lines * (mark_line_bits / 64);
    rs.marks = static_cast<uint64_t *>(store_block(st, words * sizeof(uint64_t), true));
    rs.marks_before = static_cast<uint32_t *>(store_block(st, lines * sizeof(uint32_t)));
    // Most references are to a record marked already: only the first few write.
    parallel_for(parts, threads, [&](size_t p, unsigned) {
      each_piece(p, [&](char *c, size_t from, size_t to) {
        const uint32_t *ids = chunk_syms(c);
        for (size_t j = from; j < to; j++) {
          std::atomic_ref<uint64_t> word(rs.marks[ids[j] / 64]);
          uint64_t bit = uint64_t{1} << (ids[j] % 64);
          if (!(word.load(std::memory_order_relaxed) & bit))
            word.fetch_or(bit, std::memory_order_relaxed);
        }
      });
    });
    uint32_t marked = 0;
    for (size_t l = 0; l < lines; l++) {
      rs.marks_before[l] = marked;
      for (size_t w = l * (mark_line_bits / 64); w < (l + 1) * (mark_line_bits / 64); w++)
        marked += bits_set(rs.marks[w]);
    }
    rs.marked_units = lines * mark_line_bits;
    nsyms = size_t{marked} + 1;
  }
  unsigned shift = 0;
  while ((nsyms >> shift) >= max_bands && shift < 16)
    shift++;
  size_t band_ids = size_t{1} << shift;
  auto band_mask = static_cast<uint32_t>(band_ids - 1);
  size_t bands = (nsyms >> shift) + 1;

  // Per part and band: first the count, then where the part's next reference goes.
  std::vector<size_t> at(parts * bands, 0);
  std::vector<size_t> band_start(bands + 1, 0);
  // The moves write all over these arrays at once, from every thread. Page by page, each
  // first write would be a fault, and the threads would queue for the address space's
  // lock: on huge pages the grouping takes about half the time. An array too small for
  // them is had a share a part, by the parts' threads together, before the moves: had on
  // the calling thread, a million references' arrays took longer than counting them. They
  // are then all in memory while the log still is, eight bytes a reference beside its ten:
  // well within the memory the input itself took to read.
  bool ctx_by_shares, line_by_shares, local_by_shares;
  rs.ctx = static_cast<uint32_t *>(shared_block(st, n * sizeof(uint32_t), &ctx_by_shares));
  rs.line = static_cast<int16_t *>(shared_block(st, n * sizeof(int16_t), &line_by_shares));
  auto *local = static_cast<uint16_t *>(shared_block(st, n * sizeof(uint16_t), &local_by_shares));
  rs.first = static_cast<uint32_t *>(store_block(st, (nsyms + 1) * sizeof(uint32_t)));
  rs.first[nsyms] = static_cast<uint32_t>(n);
  bool modules = rs.keep_modules && n && !rs.module_runs.empty();
  if (modules)
    rs.module = static_cast<uint32_t *>(store_block(st, n * sizeof(uint32_t)));

  parallel_for(parts, threads, [&](size_t p, unsigned) {
    // Each part has its share of the arrays that the moves below write, any part's
    // entries anywhere in them.
    size_t lo = n * p / parts, hi = n * (p + 1) / parts;
    if (ctx_by_shares)
      have_pages(rs.ctx + lo, rs.ctx + hi);
    if (line_by_shares)
      have_pages(rs.line + lo, rs.line + hi);
    if (local_by_shares)
      have_pages(local + lo, local + hi);
    size_t *count = &at[p * bands];
    each_piece(p, [&](char *c, size_t from, size_t to) {
      uint32_t *ids = chunk_syms(c);
      for (size_t j = from; j < to; j++) {
        ids[j] = ref_number(rs, ids[j]);
        count[ids[j] >> shift]++;
      }
    });
  });
  for (size_t b = 0; b < bands; b++) {
    size_t pos = band_start[b];
    for (size_t p = 0; p < parts; p++) {
      size_t c = at[p * bands + b];
      at[p * bands + b] = pos;
      pos += c;
    }
    band_start[b + 1] = pos;
  }
  parallel_for(parts, threads, [&](size_t p, unsigned) {
    size_t *next = &at[p * bands];
    given_back gone;
    // The module run of the log's entry at, which the part's entries walk in order.
    size_t at_log = part_start(p), run = 0;
    if (modules) {
      const auto &runs = rs.module_runs;
      run = static_cast<size_t>(
          std::upper_bound(runs.begin(), runs.end(), at_log,
                           [](size_t v, const refstore::module_run &r) { return v < r.from; }) -
          runs.begin());
      run = run ? run - 1 : 0;
    }
    each_piece(p, [&](char *c, size_t from, size_t to) {
      const uint32_t *ids = chunk_syms(c);
      const uint32_t *ctxs = chunk_ctxs(c);
      const int16_t *lines = chunk_lines(c);
      for (size_t j = from; j < to; j++) {
        uint32_t id = ids[j];
        size_t k = next[id >> shift]++;
        rs.ctx[k] = ctxs[j];
        rs.line[k] = lines[j];
        local[k] = static_cast<uint16_t>(id & band_mask);
        if (modules) {
          while (run + 1 < rs.module_runs.size() && rs.module_runs[run + 1].from <= at_log)
            run++;
          rs.module[k] = static_cast<uint32_t>(run);
          at_log++;
        }
      }
      if (to - from == log_chunk)
        gone.add(c, c + chunk_bytes);
    });
    gone.flush();
  });
  for (size_t k = 0; k < rs.chunks.size(); k += chunks_per_block)
    store_free(st, rs.chunks[k]);
  rs.chunks.clear();
  rs.chunks.shrink_to_fit();

  struct scratch {
    std::vector<uint32_t> count;
    std::vector<uint32_t> ctx;
    std::vector<int16_t> line;
    std::vector<uint32_t> module;
  };
  std::vector<scratch> scratches(threads);
  parallel_for(bands, threads, [&](size_t b, unsigned worker) {
    size_t from = band_start[b], to = band_start[b + 1];
    size_t lo = b << shift;
    size_t ids_end = std::min(lo + band_ids, nsyms);
    if (from == to) {
      for (size_t id = lo; id < ids_end; id++)
        rs.first[id] = static_cast<uint32_t>(from);
      return;
    }
    scratch &w = scratches[worker];
    w.count.assign(band_ids, 0);
    bool in_order = true;
    for (size_t i = from; i < to; i++) {
      w.count[local[i]]++;
      in_order = in_order && (i == from || local[i - 1] <= local[i]);
    }
    auto pos = static_cast<uint32_t>(from);
    for (size_t i = 0; lo + i < ids_end; i++) { // number 0, which no symbol has, counts none
      rs.first[lo + i] = pos;
      uint32_t count = w.count[i];
      w.count[i] = pos;
      pos += count;
    }
    if (in_order)
      return; // one symbol, or symbols referenced one after another
    w.ctx.assign(rs.ctx + from, rs.ctx + to);
    w.line.assign(rs.line + from, rs.line + to);
    if (modules)
      w.module.assign(rs.module + from, rs.module + to);
    for (size_t i = from; i < to; i++) {
      uint32_t k = w.count[local[i]]++;
      rs.ctx[k] = w.ctx[i - from];
      rs.line[k] = w.line[i - from];
      if (modules)
        rs.module[k] = w.module[i - from];
    }
  });
  store_free(st, local);
  rs.logged_count = 0;
}

} // namespace telvo
