// Where records and names live: the store's range (store_alloc), its name pool (makename)
// and its list of distinct file names (refname). Nothing here is freed before the store
// goes, except the slot arrays that tables outgrow and the reference log once grouped.

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/base.h"
#include "store/store.h"

namespace telvo {

// Every block the store owns is on one list, so that the destructor can give all of it
// back and store_free can give back one.
struct store::block {
  block *prev;
  block *next;
  size_t mapped; // bytes mapped for the block, header included; 0 when from malloc
  size_t unused; // keeps what follows aligned for anything
};
static_assert(sizeof(store::block) % alignof(std::max_align_t) == 0);

// The pager has the pages of memory the store is about to fill, on a thread of its own,
// while the store's thread goes on with what it has: pages of the range a little ahead of
// its last allocation, and blocks asked for ahead (a table's next slot array, the log's
// next block). Pages are a hint, as they were when asked for on the store's thread: the
// pager never prints or fails the run, and a page it has not had when asked to stop is
// had, as ever, when it is first written.
struct store::pager {
  struct job {
    char *from; // null: make the block of size bytes asked for
    size_t size;
  };
  static constexpr size_t max_jobs = 4; // pages asked for past these are dropped: hints

  std::mutex m;
  std::condition_variable wake;
  job jobs[max_jobs];
  size_t waiting = 0; // jobs[0 .. waiting) in order
  bool stop = false;
  // A block asked for ahead, by its size with the block's header; once made, mapped and
  // its first had bytes had. Taken by take_block, or unmapped when another takes its place.
  struct ahead_block {
    size_t want = 0; // 0: none
    size_t had = 0;
    void *made = nullptr;
    bool coming = false; // asked for, and neither made nor given up yet
  };
  ahead_block blocks[2]; // a slot array and a block of the log may be on their way at once
  size_t next_slot = 0;  // taken by the next block asked for when both are in use
  std::condition_variable block_done;
  lane thread;

  ahead_block *find(size_t total) {
    for (ahead_block &a : blocks)
      if (a.want == total)
        return &a;
    return nullptr;
  }

  void run();
  void ask(char *from, size_t size) {
    {
      std::lock_guard<std::mutex> lk(m);
      if (waiting == max_jobs)
        return;
      jobs[waiting++] = {from, size};
    }
    wake.notify_one();
  }

  // Returns once the pager has stopped: whatever it was having is had, nothing else.
  void finish() {
    {
      std::lock_guard<std::mutex> lk(m);
      stop = true;
    }
    wake.notify_one();
    thread.join();
    for (ahead_block &a : blocks) {
      if (a.made)
        munmap(a.made, a.want);
      a = ahead_block{};
    }
  }
};

struct store::fslot {
  fnode *node; // null: empty
  uint32_t hash;
  size_t len;
};

namespace {

using block = store::block;
using fslot = store::fslot;

// The range is made usable in steps that double up to eight megabytes: a small run (a
// test, a fuzz input) should not pay for a big step, and a big run takes few steps.
constexpr size_t range_step_first = 64 * 1024;
constexpr size_t range_step_max = 8 << 20;
// A reservation smaller than this is not worth having: the run is out of memory.
constexpr size_t range_min = 256 * 1024;

// Big blocks (the reference log's chunks, the grouped arrays, large slot arrays) are
// mapped from the system on their own and unmapped when freed. From malloc, a freed
// chunk in the middle of the heap stays with the process, so giving back the log while
// grouping would not lower the memory the run holds at all.
constexpr size_t map_min = 256 * 1024;

void *link_block(store &st, block *b, size_t mapped = 0) {
  if (!b)
    out_of_memory("FATAL ERROR: Out of memory. \n");
  b->mapped = mapped;
  b->prev = nullptr;
  b->next = st.blocks;
  if (st.blocks)
    st.blocks->prev = b;
  st.blocks = b;
  return b + 1;
}

// Blocks this big start on a huge-page boundary and ask for huge pages: filling one then
// costs one page fault per two megabytes instead of one per four kilobytes. Where the
// system keeps huge pages off, the advice is ignored and nothing else changes.
constexpr size_t huge_page = 2 << 20;
constexpr size_t huge_min = 2 * huge_page;

// Whether a block of total bytes, header included, had at once, goes on huge pages.
bool huge_block(size_t total) { return total >= huge_min; }

// Maps a block of total bytes, header included, or returns null. A huge one starts on a
// huge-page boundary and asks for huge pages; populate: had at once, one call instead of
// a fault per page. Fails nothing itself, so the pager may map blocks too.
block *map_block(size_t total, bool huge, bool populate) {
  size_t slack = huge ? huge_page : 0;
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0);
  void *p = mmap(nullptr, total + slack, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (p == MAP_FAILED)
    return nullptr;
  if (slack) {
    auto *c = static_cast<char *>(p);
    size_t head = static_cast<size_t>(-reinterpret_cast<uintptr_t>(c)) & (huge_page - 1);
    if (head)
      munmap(c, head);
    size_t page = page_size();
    size_t kept = (total + page - 1) & ~(page - 1); // the mapping ends on a page boundary
    if (slack - head)
      munmap(c + head + kept, slack - head);
    p = c + head;
    madvise(p, total, MADV_HUGEPAGE);
  }
  return static_cast<block *>(p);
}

// The block the pager made ahead, if it is one of total bytes; else null. One on its way
// is waited for: what is left of having it is what the caller would spend faulting.
block *take_block(store &st, size_t total) {
  store::pager &pg = *st.paging;
  std::unique_lock<std::mutex> lk(pg.m);
  store::pager::ahead_block *a = pg.find(total);
  if (!a)
    return nullptr;
  pg.block_done.wait(lk, [a] { return !a->coming; });
  auto *b = static_cast<block *>(a->made);
  *a = store::pager::ahead_block{};
  st.blocks_had_ahead += b != nullptr;
  return b;
}

// Fresh pages from the system are zero, so a mapped block is zeroed for free. A block
// the caller writes through at once is had in big steps: on huge pages when it is big
// enough, else mapped populated, one call instead of a fault per page (a fifth of a big
// run's reading, measured). A block filled slowly, while other memory is given back, is
// left to fault in page by page, so that its pages are taken only as they are needed.
void *mapped_block(store &st, size_t size, bool at_once) {
  size_t total = sizeof(block) + size;
  bool huge = at_once && huge_block(total);
  if (alloc_fault.now())
    return link_block(st, nullptr);
  block *b = huge && st.paging ? take_block(st, total) : nullptr;
  if (!b)
    b = map_block(total, huge, at_once && !huge);
  return link_block(st, b, total);
}

void release(block *b) {
  if (b->mapped)
    munmap(b, b->mapped);
  else
    std::free(b);
}

void *zeroed_block(store &st, size_t size, bool at_once = true) {
  if (size >= map_min)
    return mapped_block(st, size, at_once);
  return link_block(st, static_cast<block *>(sys_alloc(sizeof(block) + size, true)));
}

} // namespace

size_t page_size() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// Gives the system advice on the whole pages of [from, to) only: threads advising on
// neighbouring ranges never touch each other's data.
static void advise_pages(const void *from, const void *to, int advice) {
  const uintptr_t page = page_size();
  uintptr_t a = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
  uintptr_t b = reinterpret_cast<uintptr_t>(to) & ~(page - 1);
  if (a < b)
    madvise(reinterpret_cast<void *>(a), b - a, advice);
}

void have_pages(const void *from, const void *to) { advise_pages(from, to, MADV_POPULATE_WRITE); }

void drop_pages(const void *from, const void *to) { advise_pages(from, to, MADV_DONTNEED); }

void store::pager::run() {
  for (;;) {
    job j;
    size_t had = 0;
    {
      std::unique_lock<std::mutex> lk(m);
      wake.wait(lk, [this] { return stop || waiting; });
      if (stop)
        return;
      j = jobs[0];
      std::move(jobs + 1, jobs + waiting, jobs);
      waiting--;
      if (!j.from) {
        ahead_block *a = find(j.size);
        had = a && a->coming ? a->had : 0;
      }
    }
    if (j.from) {
      // Had as if written, without writing: pages the store has written meanwhile keep
      // what it wrote. Where refused (an older system, no memory), they come as written.
      madvise(j.from, j.size, MADV_POPULATE_WRITE);
      continue;
    }
    if (!had)
      continue; // another block has taken its place since
    block *b = map_block(j.size, true, false);
    if (b)
      madvise(b, had, MADV_POPULATE_WRITE);
    {
      std::lock_guard<std::mutex> lk(m);
      if (ahead_block *a = find(j.size); a && a->coming) {
        a->made = b; // null: the store's thread maps its own when it needs it
        a->coming = false;
        b = nullptr;
      }
    }
    block_done.notify_one();
    if (b)
      munmap(b, j.size);
  }
}

store::~store() {
  stop_paging(*this); // before the memory it may be having goes
  if (range)
    munmap(range, range_size);
  while (blocks) {
    block *b = blocks;
    blocks = b->next;
    release(b);
  }
}

void *store_block(store &st, size_t size, bool zeroed, bool at_once) {
  if (zeroed || size >= map_min)
    return zeroed_block(st, size, at_once);
  return link_block(st, static_cast<block *>(sys_alloc(sizeof(block) + size, false)));
}

void *shared_block(store &st, size_t size, bool *by_shares) {
  *by_shares = !huge_block(sizeof(block) + size);
  return store_block(st, size, false, !*by_shares);
}

void store_free(store &st, void *p) {
  if (!p)
    return;
  block *b = static_cast<block *>(p) - 1;
  (b->prev ? b->prev->next : st.blocks) = b->next;
  if (b->next)
    b->next->prev = b->prev;
  release(b);
}

// The range is reserved, not had: PROT_NONE costs neither memory nor commit charge.
// Where the system refuses the whole of it (an address-space limit), a smaller one is
// reserved; a run that outgrows it is out of memory. It starts on a huge-page boundary,
// so that its big steps can be backed by huge pages.
static void reserve_range(store &st) {
  size_t want = st.range_max;
  rlimit as{};
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY)
    want = std::min<size_t>(want, as.rlim_cur / 2); // leave room for everything else
  for (want &= ~(page_size() - 1); want >= range_min; want = want / 2 & ~(page_size() - 1)) {
    void *p = mmap(nullptr, want + huge_page, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
      continue;
    auto *c = static_cast<char *>(p);
    size_t head = static_cast<size_t>(-reinterpret_cast<uintptr_t>(c)) & (huge_page - 1);
    if (head)
      munmap(c, head);
    if (huge_page - head)
      munmap(c + head + want, huge_page - head);
    st.range = c + head;
    st.range_size = want;
    st.range_used = link_unit; // a record at the start would be rec_ref 0, which is none
    return;
  }
  out_of_memory("FATAL ERROR: Out of memory. \n");
}

// Where a step from ready that must reach need ends: steps double up to range_step_max,
// a big one ends on a huge-page boundary, and none passes the end of the range.
static size_t step_end(const store &st, size_t ready, size_t need) {
  size_t step = std::clamp(ready, range_step_first, range_step_max);
  size_t to = std::max(need, ready + step);
  size_t align = to - ready >= huge_min ? huge_page : page_size();
  return std::min((to + align - 1) & ~(align - 1), st.range_size);
}

// From a range this full on, steps are big enough that having their pages on the store's
// thread, as a step of huge pages that faults in two megabytes at a time or as one call,
// holds that thread up measurably; a smaller run never pays for a pager.
constexpr size_t ahead_from = 2 << 20;
// The pager is asked for the pages up to paged_ahead bytes past the store's last allocation,
// a page_grain at a time: at most paged_ahead bytes (or the huge page they end in) are had
// before they are needed, and the store's thread finds the next grain present long before
// it gets there: a megabyte of records takes it milliseconds, having it a tenth of one.
constexpr size_t page_grain = 1 << 20;
constexpr size_t paged_ahead = 2 * page_grain;

static store::pager *start_pager(const store &st) {
  if (st.threads.cores() < 2)
    return nullptr; // it would only take turns with the thread it is meant to spare
  try { // a pager that cannot be had is no failure: pages come as written
    auto p = std::make_unique<store::pager>();
    if (!p->thread.start([q = p.get()] { q->run(); }))
      return nullptr;
    return p.release();
  } catch (...) {
    return nullptr;
  }
}

// The step after the one just made usable is made usable now, so that the pager may have
// its first pages before the store's thread gets there. Where the system refuses it now,
// nothing is made ahead: the step is asked for again when it is needed, and a refusal
// then ends the run as ever.
static void make_ahead(store &st) {
  size_t to = step_end(st, st.range_ready, st.range_ready + 1);
  if (to <= st.range_ready)
    return; // the range is used up
  char *from = st.range + st.range_ready;
  size_t size = to - st.range_ready;
  if (mprotect(from, size, PROT_READ | PROT_WRITE) != 0)
    return;
  if (size >= huge_min)
    madvise(from, size, MADV_HUGEPAGE);
  st.range_ahead = to;
}

// Makes the range usable up to at least need bytes from its start. A step is had at
// once: on huge pages when it is big enough, else populated in one call instead of a
// fault per page (a fifth of a big run's reading, measured). With a pager, a step made
// ahead is taken as it is, and the next one made ahead in turn.
static void ready_range(store &st, size_t need) {
  size_t to = step_end(st, st.range_ready, need);
  if (need > to || alloc_fault.now())
    out_of_memory("FATAL ERROR: Out of memory. \n");
  size_t made = std::max(st.range_ready, st.range_ahead);
  if (to > made) { // not made ahead, or not all of it: a piece bigger than a step
    char *from = st.range + made;
    size_t size = to - made;
    if (mprotect(from, size, PROT_READ | PROT_WRITE) != 0)
      out_of_memory("FATAL ERROR: Out of memory. \n");
    if (to - st.range_ready >= huge_min)
      madvise(from, size, MADV_HUGEPAGE);
    else if (!st.paging)
      madvise(from, size, MADV_POPULATE_WRITE); // a hint: where refused, pages come as written
  }
  size_t was = st.range_ready;
  st.range_ready = st.range_ahead = to;
  if (!st.paging && was < ahead_from && to >= ahead_from) {
    st.paging = start_pager(st);
    st.range_paged = was; // what came before was had on this thread
  }
  if (st.paging)
    make_ahead(st);
}

// Asks the pager for the pages up to paged_ahead past used, and sets where to ask again.
static void page_ahead(store &st, size_t used) {
  size_t grain = used & ~(page_grain - 1);
  size_t to = std::min(grain + paged_ahead, std::max(st.range_ready, st.range_ahead));
  if (to > st.range_paged) {
    size_t from = std::max(st.range_paged, grain);
    st.paging->ask(st.range + from, to - from);
    st.range_paged = to;
  }
  st.range_mark = std::min(st.range_ready, grain + page_grain);
}

// Records are packed at their own alignment: a record rounded up to 16 bytes would
// waste a sixth of the biggest structure the store holds. Fresh pages are zero, and the
// range is never handed out twice, so what this gives is zeroed.
void *store_alloc(store &st, size_t size, size_t align) {
  if (!st.range)
    reserve_range(st);
  size_t at = (st.range_used + align - 1) & ~(align - 1);
  if (at > st.range_size || size > st.range_size - at)
    out_of_memory("FATAL ERROR: Out of memory. \n");
  if (at + size > st.range_mark) {
    if (at + size > st.range_ready)
      ready_range(st, at + size);
    if (st.paging)
      page_ahead(st, at + size);
    else
      st.range_mark = st.range_ready;
  }
  st.range_used = at + size;
  return st.range + at;
}

void store_block_ahead(store &st, size_t size, size_t had) {
  size_t total = sizeof(block) + size;
  if (!st.paging || !huge_block(total))
    return; // a smaller block is mapped populated in one call anyway
  store::pager &pg = *st.paging;
  void *stale = nullptr;
  size_t stale_size = 0;
  {
    std::lock_guard<std::mutex> lk(pg.m);
    if (pg.find(total))
      return;
    if (pg.waiting == store::pager::max_jobs) {
      // A block asked for is waited for when it is needed; pages asked for are hints. So
      // on a busy machine, where the pager lags, the oldest pages make room for the block,
      // and have their faults on the store's thread as they would without a pager.
      store::pager::job *page = std::find_if(pg.jobs, pg.jobs + pg.waiting,
                                             [](const store::pager::job &j) { return j.from; });
      if (page == pg.jobs + pg.waiting)
        return;
      std::move(page + 1, pg.jobs + pg.waiting, page);
      pg.waiting--;
    }
    store::pager::ahead_block *a = pg.find(0);
    if (!a) { // both in use: the older one goes
      a = &pg.blocks[pg.next_slot];
      pg.next_slot = (pg.next_slot + 1) % std::size(pg.blocks);
    }
    stale = a->made;
    stale_size = a->want;
    *a = {total, std::min(total, std::max(had, size_t{1})), nullptr, true};
    pg.jobs[pg.waiting++] = {nullptr, total};
  }
  pg.wake.notify_one();
  if (stale) // made for a table that has not grown since, say
    munmap(stale, stale_size);
}

void stop_paging(store &st) {
  if (!st.paging)
    return;
  st.paging->finish();
  delete st.paging;
  st.paging = nullptr;
  st.range_mark = st.range_ready;
  // The pages had ahead that nothing took go back to the system: should the store grow
  // after all, they come again as zeros.
  drop_pages(st.range + st.range_used, st.range + std::max(st.range_ready, st.range_ahead));
}

// Names are packed into chunks; a name that does not fit in what is left of the current
// chunk opens a new one, and the rest of the old chunk stays unused. A name longer than
// a chunk gets a block of its own and leaves the current chunk as it is.
const char *makename(store &st, std::string_view name) {
  size_t need = name.size() + 1;
  char *p;
  if (need > name_chunk) {
    p = static_cast<char *>(store_block(st, need));
  } else {
    if (need > st.name_left) {
      st.name_pos = static_cast<char *>(store_block(st, name_chunk));
      st.name_left = name_chunk;
    }
    p = st.name_pos;
    st.name_pos += need;
    st.name_left -= need;
  }
  std::memcpy(p, name.data(), name.size());
  p[name.size()] = '\0';
  return p;
}

static bool same_file(const fslot *s, std::string_view name, uint32_t h) {
  return s->hash == h && s->len == name.size() &&
         std::memcmp(s->node->name, name.data(), name.size()) == 0;
}

static void fname_insert(store &st, fnode *n, uint32_t h, size_t len) {
  size_t mask = st.fname_cap - 1;
  size_t i = h & mask;
  while (st.fname_slot[i].node)
    i = (i + 1) & mask;
  st.fname_slot[i] = {n, h, len};
  st.fname_used++;
}

static void fname_grow(store &st) {
  fslot *old = st.fname_slot;
  size_t old_cap = st.fname_cap;
  st.fname_cap = st.fname_cap ? st.fname_cap * 2 : 64;
  st.fname_slot = static_cast<fslot *>(store_block(st, st.fname_cap * sizeof(fslot), true));
  st.fname_used = 0;
  for (size_t i = 0; i < old_cap; i++)
    if (old[i].node)
      fname_insert(st, old[i].node, old[i].hash, old[i].len);
  store_free(st, old);
  st.fname_last = nullptr;
}

// The list itself is kept newest first as before; the index only finds a node without
// walking the list, which matters when millions of references name thousands of files.
const char *refname(store &st, std::string_view name) {
  uint32_t h = hash_name(name);
  if (st.fname_last && same_file(st.fname_last, name, h))
    return st.fname_last->node->name;
  if (st.fname_cap) {
    size_t mask = st.fname_cap - 1;
    for (size_t i = h & mask; st.fname_slot[i].node; i = (i + 1) & mask)
      if (same_file(&st.fname_slot[i], name, h)) {
        st.fname_last = &st.fname_slot[i];
        return st.fname_slot[i].node->name;
      }
  }
  auto *n = store_new<fnode>(st);
  // Records link to it (symrec::file), so it lies where links can reach.
  char *copy = static_cast<char *>(store_alloc(st, name.size() + 1, link_unit));
  std::memcpy(copy, name.data(), name.size());
  n->name = copy;
  n->next = st.fnames;
  st.fnames = n;
  if (2 * (st.fname_used + 1) > st.fname_cap)
    fname_grow(st);
  fname_insert(st, n, h, name.size());
  return copy;
}

const fnode *file_names(const store &st) { return st.fnames; }

} // namespace telvo
