// Reading many cross-reference files at once: worker threads parse whole files into
// pieces, each worker with its own memory and no lock but at a piece's hand-over; the
// run's thread merges the pieces in command order. So every result that depends on order
// (a name used before it is defined, the first definition, an earlier file's error) is
// as if the files were read one after another. Workers stay at most run_ahead bytes of
// pieces ahead of the merge, except on the file being merged, which never waits.
//
// Waking a thread is a system call, and with thousands of small files a wake per piece
// costs the merge more than the merging: a thread is woken only when it is waiting and
// what it waits for has come, and each worker waits on a condition of its own, so a wake
// reaches the one thread that may go. Once the bound is reached every worker holds back,
// and all go on again only once the merge has taken half of it: the merge wakes one, and
// each woken worker the next. A worker holds back before it claims its next file, not
// after: a file claimed and held would be one the merge comes to and waits for, while
// later files, read by workers that were not held, fill the bound.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "base/base.h"
#include "read/read.h"

namespace telvo {

namespace {

// Pieces count their lists as well as their bytes; four megabytes of them keep every
// worker busy on large files, and the run's memory near what the store itself holds.
constexpr size_t run_ahead = 4 << 20;
constexpr size_t resume_below = run_ahead / 2;
constexpr unsigned max_workers = 8;
constexpr unsigned team_threads = 3;
// Logged pieces come back too, up to log_pieces of them at once: enough spares are kept
// that workers do not make pieces anew while the logger holds some.
constexpr size_t log_pieces = 16;
constexpr size_t max_spares = 2 * max_workers + log_pieces;

constexpr size_t no_file = SIZE_MAX;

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

// A worker held back by the bound waits here until it is let go.
struct worker_gate {
  std::condition_variable go;
  size_t file = no_file; // the file it is reading, or none yet
  bool held = false;     // cleared by whoever lets it go
};

// A file's pieces in reading order, linked through the pieces themselves: a queue that
// allocates nothing, where a standard one would take a block of its own for each of
// thousands of files before any is read, every page of it a fault on the run's thread.
class piece_queue {
public:
  piece_queue() = default;
  piece_queue(const piece_queue &) = delete;
  piece_queue &operator=(const piece_queue &) = delete;
  ~piece_queue() {
    while (head_) // one at a time: a long chain must not unwind as deep recursion
      head_ = std::move(head_->next);
  }
  bool empty() const { return !head_; }
  void push(std::unique_ptr<xref_piece> p) {
    xref_piece *q = p.get();
    (head_ ? tail_->next : head_) = std::move(p);
    tail_ = q;
  }
  std::unique_ptr<xref_piece> pop() {
    std::unique_ptr<xref_piece> p = std::move(head_);
    head_ = std::move(p->next);
    return p;
  }

private:
  std::unique_ptr<xref_piece> head_;
  xref_piece *tail_ = nullptr;
};

struct file_slot {
  infile *f = nullptr;
  piece_queue ready;
  bool claimed = false;
  bool done = false; // its last piece is in ready (or taken)
  worker_gate *held = nullptr; // its worker, while held back
  bool has_piece() const { return !ready.empty(); }
};

class pool {
public:
  explicit pool(infile *first) {
    for (infile *f = first; f; f = f->next)
      files_.emplace_back().f = f;
    spares_.reserve(max_spares); // give_back, also on the logging thread, never allocates
  }
  // Workers are joined before the store they read names from goes away, also when a
  // merge raises an error.
  ~pool() {
    {
      std::lock_guard<std::mutex> lk(m_);
      stop_ = true;
      for (worker_gate &g : gates_)
        if (g.held)
          let_go(g);
    }
    for (worker_gate &g : gates_)
      g.go.notify_one();
    workers_.join();
  }
  void start(unsigned n) {
    try { // a worker that cannot be had is no failure
      for (unsigned i = 0; i < n; i++) // before any worker looks at them
        gates_.emplace_back();
    } catch (...) {
      return; // no workers; the run's thread reads every file
    }
    for (worker_gate &g : gates_)
      if (!workers_.run([this, &g] { work(g); }))
        break; // fewer workers; the run's thread reads what none claims
  }
  size_t files() const { return files_.size(); }
  infile *file(size_t i) const { return files_[i].f; }

  // A merged piece, for a worker to fill again: its memory is reused instead of freed,
  // so reading thousands of files does not keep asking the system for fresh pages.
  void give_back(std::unique_ptr<xref_piece> p) {
    std::lock_guard<std::mutex> lk(m_);
    if (spares_.size() < max_spares && !stop_) {
      p->reuse();
      spares_.push_back(std::move(p));
    }
  }

  // The next piece of file i, or null after its last. A file no worker has claimed is
  // read here, a piece at a time.
  std::unique_ptr<xref_piece> next_piece(size_t i) {
    std::unique_lock<std::mutex> lk(m_);
    file_slot &s = files_[i];
    if (merging_ != i) {
      merging_ = i;
      if (s.held) { // the file being merged never waits
        worker_gate &g = *s.held;
        let_go(g);
        lk.unlock();
        g.go.notify_one();
        lk.lock();
      }
    }
    if (!s.claimed && next_claim_ == i) {
      s.claimed = true;
      next_claim_++;
      own_ = std::make_unique<xref_source>(s.f, first_piece_of(i));
    }
    if (own_ && own_->f == s.f) {
      lk.unlock();
      if (own_->finished)
        return nullptr;
      auto p = std::make_unique<xref_piece>();
      own_->next(p.get());
      return p;
    }
    if (!s.has_piece() && !s.done) {
      merge_waits_ = true;
      ready_.wait(lk, [&s] { return s.has_piece() || s.done; });
      merge_waits_ = false;
    }
    if (!s.has_piece())
      return nullptr;
    std::unique_ptr<xref_piece> p = s.ready.pop();
    inflight_ -= p->size;
    if (holding_ && inflight_ < resume_below) {
      holding_ = false;
      if (worker_gate *g = let_first_go()) {
        lk.unlock();
        g->go.notify_one();
      }
    }
    return p;
  }

private:
  // Under the lock; the caller wakes g (after unlocking, so that it does not wake only to
  // wait for the lock).
  void let_go(worker_gate &g) {
    g.held = false;
    if (g.file != no_file)
      files_[g.file].held = nullptr;
  }
  // The worker of the earliest held file (a file begun before one not yet claimed), let
  // go, or null when none is held.
  worker_gate *let_first_go() {
    worker_gate *first = nullptr;
    for (worker_gate &g : gates_)
      if (g.held && (!first || g.file < first->file))
        first = &g;
    if (first)
      let_go(*first);
    return first;
  }
  // Under the lock: g's worker, reading file (or about to claim one), waits to be let go
  // and then lets the next go, unless the bound was reached again meanwhile.
  void hold(std::unique_lock<std::mutex> &lk, worker_gate &g, size_t file) {
    holding_ = true;
    g.file = file;
    g.held = true;
    if (file != no_file)
      files_[file].held = &g;
    g.go.wait(lk, [&g] { return !g.held; });
    worker_gate *next = holding_ || stop_ ? nullptr : let_first_go();
    if (next) {
      lk.unlock();
      next->go.notify_one();
      lk.lock();
    }
  }

  void work(worker_gate &gate) {
    std::unique_ptr<xref_piece> spare; // the piece that reports a failure to allocate
    try {
      spare = std::make_unique<xref_piece>();
    } catch (...) {
      return;
    }
    for (;;) {
      size_t i;
      {
        std::unique_lock<std::mutex> lk(m_);
        if (!stop_ && next_claim_ < files_.size() && (holding_ || inflight_ >= run_ahead))
          hold(lk, gate, no_file);
        if (stop_ || next_claim_ == files_.size())
          return;
        i = next_claim_++;
        files_[i].claimed = true;
      }
      xref_source src(files_[i].f, first_piece_of(i));
      for (bool more = true, first = true; more; first = false) {
        if (!first) {
          std::unique_lock<std::mutex> lk(m_);
          if (!stop_ && i > merging_ && (holding_ || inflight_ >= run_ahead))
            hold(lk, gate, i);
          if (stop_)
            return;
        }
        std::unique_ptr<xref_piece> p;
        {
          std::lock_guard<std::mutex> lk(m_);
          if (!spares_.empty()) {
            p = std::move(spares_.back());
            spares_.pop_back();
          }
        }
        try {
          if (!p)
            p = std::make_unique<xref_piece>();
          more = src.next(p.get());
        } catch (...) {
          more = false;
          p = std::move(spare); // the piece being filled goes, and its memory with it
          p->error = read_error::out_of_memory;
        }
        bool wake;
        {
          std::lock_guard<std::mutex> lk(m_);
          inflight_ += p->size;
          files_[i].ready.push(std::move(p));
          files_[i].done = !more;
          wake = merge_waits_ && merging_ == i;
        }
        if (wake)
          ready_.notify_one();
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

  std::deque<file_slot> files_; // never moves a slot: workers hold references
  std::deque<worker_gate> gates_; // one per worker, never moved
  task_group workers_; // joined before anything else of the pool goes
  std::unique_ptr<xref_source> own_; // a file the run's thread reads itself
  std::vector<std::unique_ptr<xref_piece>> spares_;
  std::mutex m_;
  std::condition_variable ready_; // a piece was handed over
  size_t next_claim_ = 0;
  size_t merging_ = 0;
  size_t inflight_ = 0;
  bool holding_ = false;     // the bound was reached: workers hold back until it is half taken
  bool merge_waits_ = false; // the run's thread waits for a piece of file merging_
  bool stop_ = false;
};

// References are logged on a thread of their own, a few pieces behind the merge: the
// merge keeps all that reads or changes the tables (definitions, the lookups of names
// and places) and hands each piece on with its answers; the logger interns the contexts
// and logs the references, in piece order, and gives the piece back to the workers. The
// log and the contexts belong to the logger until drain; the log's blocks are made by the
// merge, the one thread that makes the store's blocks, ahead of the references.
//
// The logger is woken only when it waits and a good batch has come, and the merge, held
// back by the bound, only once the logger has taken half of it. A small piece that comes
// while the logger is idle is logged by the merge itself: with thousands of small files,
// handing each over would cost more than logging it.
class ref_logger {
public:
  ref_logger(store &st, pool &pl) : st_(st), pool_(pl) {}
  ~ref_logger() {
    {
      std::lock_guard<std::mutex> lk(m_);
      stop_ = true;
    }
    work_.notify_one();
    thread_.join();
  }
  ref_logger(const ref_logger &) = delete;
  ref_logger &operator=(const ref_logger &) = delete;

  // False when no thread can be had: the merge then logs each piece itself.
  bool start() {
    start_log_ahead(st_);
    return thread_.start([this] { work(); });
  }

  // p has been through merge_names.
  void hand(std::unique_ptr<xref_piece> p) {
    reserve_log(st_, p->refs.size(), &p->log_blocks);
    size_t bytes = p->size;
    bool wake;
    {
      std::unique_lock<std::mutex> lk(m_);
      if (!failed_ && full()) {
        merge_waits_ = true;
        room_.wait(lk, [&] { return failed_ || roomy(); });
        merge_waits_ = false;
      }
      if (failed_)
        raise_failure(lk);
      if (queue_.empty() && !busy_ && p->refs.size() < small_piece) {
        // The logger waits for a piece and touches nothing of the log until it gets one.
        lk.unlock();
        log_refs(st_, *p);
        pool_.give_back(std::move(p));
        return;
      }
      queue_.push_back(std::move(p));
      queued_ += bytes;
      // Told once: it stays worth waking until the logger takes a piece, and a second
      // wake before the logger runs would be a system call for nothing.
      wake = logger_waits_ && worth_waking();
      if (wake)
        logger_waits_ = false;
    }
    if (wake)
      work_.notify_one();
  }

  // Returns once every piece handed over is logged; a failure of the logger ends the run
  // here, before anything that would come after it when reading one piece after another.
  void drain() {
    std::unique_lock<std::mutex> lk(m_);
    draining_ = true;
    if (logger_waits_)
      work_.notify_one();
    if (!failed_ && (busy_ || !queue_.empty())) {
      merge_waits_ = true;
      room_.wait(lk, [&] { return failed_ || (!busy_ && queue_.empty()); });
      merge_waits_ = false;
    }
    draining_ = false;
    if (failed_)
      raise_failure(lk);
  }

private:
  [[noreturn]] void raise_failure(std::unique_lock<std::mutex> &lk) {
    lk.unlock();
    failure_.raise();
  }

  void work() {
    for (;;) {
      std::unique_ptr<xref_piece> p;
      {
        std::unique_lock<std::mutex> lk(m_);
        busy_ = false;
        if (merge_waits_ && queue_.empty())
          room_.notify_one(); // a drain waits
        if (queue_.empty() && !stop_) {
          logger_waits_ = true;
          work_.wait(lk, [&] {
            return stop_ || (!queue_.empty() && (draining_ || worth_waking() || merge_waits_));
          });
          logger_waits_ = false;
        }
        if (stop_)
          return;
        p = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
      }
      try {
        log_refs(st_, *p);
      } catch (...) {
        failure_.capture();
        std::lock_guard<std::mutex> lk(m_);
        failed_ = true;
        busy_ = false;
        queue_.clear();
        room_.notify_one();
        return;
      }
      {
        std::lock_guard<std::mutex> lk(m_);
        queued_ -= p->size;
        if (merge_waits_ && roomy())
          room_.notify_one();
      }
      pool_.give_back(std::move(p));
    }
  }

  // Under the lock. The piece being logged still counts, in bytes: not yet given back.
  bool full() const { return queued_ >= log_ahead || queue_.size() >= log_pieces; }
  bool roomy() const { return queued_ < log_ahead / 2 && queue_.size() <= log_pieces / 2; }
  bool worth_waking() const { return queued_ >= wake_bytes || queue_.size() >= wake_pieces; }

  static constexpr size_t log_ahead = 8 << 20;
  static constexpr size_t wake_bytes = 1 << 20;
  static constexpr size_t wake_pieces = 4;
  static constexpr size_t small_piece = 256; // references

  store &st_;
  pool &pool_;
  lane thread_;
  failure failure_;
  std::mutex m_;
  std::condition_variable work_; // pieces have come for the logger
  std::condition_variable room_; // the logger has made room, drained, or failed
  std::deque<std::unique_ptr<xref_piece>> queue_;
  size_t queued_ = 0; // bytes of the pieces handed over and not yet logged
  bool busy_ = false; // the logger is logging a piece
  bool logger_waits_ = false;
  bool merge_waits_ = false;
  bool draining_ = false;
  bool failed_ = false;
  bool stop_ = false;
};

} // namespace

void read_xrefs(store &st, void (*before)(const infile *)) {
  pool p(st.infiles);
  if (p.files() == 0)
    return;
  unsigned cores = run_cores();
  unsigned lookup_threads = cores < 2 ? 0 : std::min(cores - 1, team_threads);
  unsigned n = one_thread() ? 0 : read_workers(cores, lookup_threads);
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
