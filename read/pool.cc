// Reading many cross-reference files at once, on the executor's ordered pipeline of
// streams: worker threads parse whole files into pieces, each worker with its own memory;
// the run's thread merges the pieces in command order. So every result that depends on
// order (a name used before it is defined, the first definition, an earlier file's error)
// is as if the files were read one after another. Workers stay at most run_ahead bytes of
// pieces ahead of the merge, except on the file being merged, which never waits.

#include <memory>
#include <mutex>
#include <vector>

#include "base/base.h"
#include "read/read.h"

namespace telvo {

namespace {

// Pieces count their lists as well as their bytes; four megabytes of them keep every
// worker busy on large files, and the run's memory near what the store itself holds.
constexpr size_t run_ahead = 4 << 20;
constexpr unsigned max_workers = 8;
constexpr unsigned team_threads = 3;
// Logged pieces come back too, up to log_pieces of them at once: enough spares are kept
// that workers do not make pieces anew while the logger holds some.
constexpr size_t log_pieces = 16;
constexpr size_t max_spares = 2 * max_workers + log_pieces;

// The merge is what a run of many files waits for, and every worker more than the cores
// that the merge, the logger and the lookup team leave takes a core from them whenever
// the workers go on again together: three workers on eight cores read well ahead of
// the merge, and eight made it a few percent slower. Two at least, as one falls behind.
unsigned read_workers(unsigned cores, unsigned lookup_threads) {
  if (cores < 2)
    return 1;
  unsigned others = 2 + lookup_threads; // the merge and the logger
  unsigned n = cores > others + 2 ? cores - others : 2;
  return std::min(n, max_workers);
}

class pool {
public:
  explicit pool(infile *first) : streams_(count(first), run_ahead) {
    for (infile *f = first; f; f = f->next)
      files_.push_back(f);
    spares_.reserve(max_spares); // give_back, also on the logging thread, never allocates
  }
  // Workers are joined before the store they read names from goes away, also when a
  // merge raises an error.
  ~pool() { streams_.stop(); }
  void start(unsigned n) {
    streams_.start(n, [this](ordered_streams<xref_piece>::worker &w) { work(w); });
  }
  size_t files() const { return files_.size(); }
  infile *file(size_t i) const { return files_[i]; }

  // A merged piece, for a worker to fill again: its memory is reused instead of freed,
  // so reading thousands of files does not keep asking the system for fresh pages.
  void give_back(std::unique_ptr<xref_piece> p) {
    std::lock_guard<std::mutex> lk(spares_m_);
    if (spares_.size() < max_spares) {
      p->reuse();
      spares_.push_back(std::move(p));
    }
  }

  // The next piece of file i, or null after its last. A file no worker has claimed is
  // read here, a piece at a time.
  std::unique_ptr<xref_piece> next_piece(size_t i) {
    if (!own_ || own_i_ != i) {
      bool yours = false;
      std::unique_ptr<xref_piece> p = streams_.take(i, &yours);
      if (!yours)
        return p;
      own_ = std::make_unique<xref_source>(files_[i], first_piece_of(i));
      own_i_ = i;
    }
    if (own_->finished)
      return nullptr;
    auto p = std::make_unique<xref_piece>();
    own_->next(p.get());
    return p;
  }

private:
  static size_t count(infile *first) {
    size_t n = 0;
    for (infile *f = first; f; f = f->next)
      n++;
    return n;
  }

  std::unique_ptr<xref_piece> spare_piece() {
    std::lock_guard<std::mutex> lk(spares_m_);
    if (spares_.empty())
      return nullptr;
    std::unique_ptr<xref_piece> p = std::move(spares_.back());
    spares_.pop_back();
    return p;
  }

  void work(ordered_streams<xref_piece>::worker &w) {
    std::unique_ptr<xref_piece> spare; // the piece that reports a failure to allocate
    try {
      spare = std::make_unique<xref_piece>();
    } catch (...) {
      return;
    }
    for (size_t i; (i = streams_.claim(w)) != streams_.none;) {
      xref_source src(files_[i], first_piece_of(i));
      for (bool more = true, first = true; more; first = false) {
        if (!first && !streams_.go_on(w, i))
          return;
        std::unique_ptr<xref_piece> p = spare_piece();
        try {
          if (!p)
            p = std::make_unique<xref_piece>();
          more = src.next(p.get());
        } catch (...) {
          more = false;
          p = std::move(spare); // the piece being filled goes, and its memory with it
          p->error = read_error::out_of_memory;
        }
        streams_.hand(i, std::move(p), !more);
        if (!spare) {
          try {
            spare = std::make_unique<xref_piece>();
          } catch (...) {
            return; // files no worker claims are read by the run's thread
          }
        }
      }
    }
  }

  std::vector<infile *> files_;
  std::unique_ptr<xref_source> own_; // a file the run's thread reads itself
  size_t own_i_ = 0;
  std::mutex spares_m_;
  std::vector<std::unique_ptr<xref_piece>> spares_;
  ordered_streams<xref_piece> streams_; // its workers are joined before the rest goes
};

// References are logged on a lane of its own, a few pieces behind the merge: the merge
// keeps all that reads or changes the tables (definitions, the lookups of names and
// places) and hands each piece on with its answers; the logger interns the contexts and
// logs the references, in piece order, and gives the piece back to the workers. The log
// and the contexts belong to the logger until drain; the log's blocks are made by the
// merge, the one thread that makes the store's blocks, ahead of the references.
//
// The logger is woken only when it waits and a good batch has come, and the merge, held
// back by the bound, only once the logger has taken half of it. A small piece that comes
// while the logger is idle is logged by the merge itself: with thousands of small files,
// handing each over would cost more than logging it.
class ref_logger {
public:
  ref_logger(store &st, pool &pl)
      : st_(st), pool_(pl),
        lane_({log_ahead, log_pieces, wake_bytes, wake_pieces},
              [this](std::unique_ptr<xref_piece> &p) { log_refs(st_, *p); },
              [this](std::unique_ptr<xref_piece> p) { pool_.give_back(std::move(p)); }) {}

  // False when no thread can be had: the merge then logs each piece itself.
  bool start() {
    start_log_ahead(st_);
    return lane_.start();
  }

  // p has been through merge_names.
  void hand(std::unique_ptr<xref_piece> p) {
    reserve_log(st_, p->refs.size(), &p->log_blocks);
    size_t bytes = p->size;
    bool small = p->refs.size() < small_piece;
    if (std::optional<std::unique_ptr<xref_piece>> back = lane_.hand(std::move(p), bytes, !small)) {
      log_refs(st_, **back);
      pool_.give_back(std::move(*back));
    }
  }

  // Returns once every piece handed over is logged; a failure of the logger ends the run
  // here, before anything that would come after it when reading one piece after another.
  void drain() { lane_.drain(); }

private:
  static constexpr size_t log_ahead = 8 << 20;
  static constexpr size_t wake_bytes = 1 << 20;
  static constexpr size_t wake_pieces = 4;
  static constexpr size_t small_piece = 256; // references

  store &st_;
  pool &pool_;
  serial_lane<std::unique_ptr<xref_piece>> lane_;
};

} // namespace

void read_xrefs(store &st, void (*before)(const infile *)) {
  pool p(st.infiles);
  if (p.files() == 0)
    return;
  unsigned cores = st.threads.cores();
  unsigned lookup_threads = cores < 2 ? 0 : std::min(cores - 1, team_threads);
  unsigned n = st.threads.one ? 0 : read_workers(cores, lookup_threads);
  if (n > p.files())
    n = static_cast<unsigned>(p.files());
  p.start(n);
  ref_logger logger(st, p); // stopped before the pool, to which it gives pieces back
  bool apart = cores > 1 && logger.start();
  // Shares the lookups of big pieces with the merge; idle while it merges anything else.
  thread_team team(lookup_threads);
  thread_team *lookups = cores < 2 ? nullptr : &team;
  for (size_t i = 0; i < p.files(); i++) {
    infile *f = p.file(i);
    before(f);
    while (std::unique_ptr<xref_piece> piece = p.next_piece(i)) {
      if (piece->error != read_error::none) {
        if (apart)
          logger.drain(); // an earlier piece's failure to log comes first
        raise_read_error(f, piece->error);
      }
      if (!apart) {
        merge_piece(st, f, *piece, lookups);
        p.give_back(std::move(piece));
        continue;
      }
      merge_names(st, f, *piece, lookups);
      if (piece->refs.empty())
        p.give_back(std::move(piece));
      else
        logger.hand(std::move(piece));
    }
    finish_module(st, f);
  }
  if (apart)
    logger.drain();
}

} // namespace telvo
