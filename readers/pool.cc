// Reading many cross-reference files at once: worker threads parse whole files into
// pieces, each worker with its own memory and no lock but at a piece's hand-over; the
// run's thread merges the pieces in command order. So every result that depends on order
// (a name used before it is defined, the first definition, an earlier file's error) is
// as if the files were read one after another. Workers stay at most run_ahead bytes of
// pieces ahead of the merge, except on the file being merged, which never waits.
//
// Waking a thread is a system call, and with thousands of small files a wake per piece
// costs the merge more than the merging: a thread is woken only when it is waiting and
// what it waits for has come, and workers held back by the bound go on again only once
// the merge has taken half of it.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "driver/driver.h"
#include "readers/readers.h"

namespace telvo {

namespace {

constexpr size_t run_ahead = 16 << 20;
constexpr size_t resume_below = run_ahead / 2;
constexpr unsigned max_workers = 8;
constexpr size_t max_spares = 2 * max_workers;

struct file_slot {
  infile *f = nullptr;
  std::deque<std::unique_ptr<xref_piece>> ready;
  bool claimed = false;
  bool done = false; // its last piece is in ready (or taken)
  bool worker_waits = false; // its worker waits for room
};

class pool {
public:
  explicit pool(infile *first) {
    for (infile *f = first; f; f = f->next)
      files_.emplace_back().f = f;
  }
  // Workers are joined before the store they read names from goes away, also when a
  // merge raises an error.
  ~pool() {
    {
      std::lock_guard<std::mutex> lk(m_);
      stop_ = true;
    }
    room_.notify_all();
    for (std::thread &t : threads_)
      t.join();
  }
  void start(unsigned n) {
    // A worker that cannot be had is no failure, so the new-handler must not say there is one.
    bool quiet = quiet_out_of_memory;
    quiet_out_of_memory = true;
    for (unsigned i = 0; i < n; i++) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (...) {
        break; // fewer workers; the run's thread reads what none claims
      }
    }
    quiet_out_of_memory = quiet;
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
      if (s.worker_waits) // the file being merged never waits
        room_.notify_all();
    }
    if (!s.claimed && next_claim_ == i) {
      s.claimed = true;
      next_claim_++;
      own_ = std::make_unique<xref_source>(s.f);
    }
    if (own_ && own_->f == s.f) {
      lk.unlock();
      if (own_->finished)
        return nullptr;
      auto p = std::make_unique<xref_piece>();
      own_->next(p.get());
      return p;
    }
    if (s.ready.empty() && !s.done) {
      merge_waits_ = true;
      ready_.wait(lk, [&s] { return !s.ready.empty() || s.done; });
      merge_waits_ = false;
    }
    if (s.ready.empty())
      return nullptr;
    std::unique_ptr<xref_piece> p = std::move(s.ready.front());
    s.ready.pop_front();
    bool was_held = inflight_ >= resume_below;
    inflight_ -= p->size;
    if (was_held && inflight_ < resume_below && room_waiters_) // only then may they go on
      room_.notify_all();
    return p;
  }

private:
  void work() {
    quiet_out_of_memory = true; // a failure here is reported in its turn by the merge
    std::unique_ptr<xref_piece> spare; // the piece that reports a failure to allocate
    try {
      spare = std::make_unique<xref_piece>();
    } catch (...) {
      return;
    }
    for (;;) {
      size_t i;
      {
        std::lock_guard<std::mutex> lk(m_);
        if (stop_ || next_claim_ == files_.size())
          return;
        i = next_claim_++;
        files_[i].claimed = true;
      }
      xref_source src(files_[i].f);
      for (bool more = true; more;) {
        {
          std::unique_lock<std::mutex> lk(m_);
          if (!stop_ && i > merging_ && inflight_ >= run_ahead) {
            room_waiters_++;
            files_[i].worker_waits = true;
            room_.wait(lk, [&] { return stop_ || i <= merging_ || inflight_ < resume_below; });
            files_[i].worker_waits = false;
            room_waiters_--;
          }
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
          files_[i].ready.push_back(std::move(p));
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
  std::vector<std::thread> threads_;
  std::unique_ptr<xref_source> own_; // a file the run's thread reads itself
  std::vector<std::unique_ptr<xref_piece>> spares_;
  std::mutex m_;
  std::condition_variable ready_; // a piece was handed over
  std::condition_variable room_;  // the merge moved on: workers may read further
  size_t next_claim_ = 0;
  size_t merging_ = 0;
  size_t inflight_ = 0;
  size_t room_waiters_ = 0;  // workers waiting for room
  bool merge_waits_ = false; // the run's thread waits for a piece of file merging_
  bool stop_ = false;
};

} // namespace

void read_xrefs(store &st, void (*before)(const infile *)) {
  pool p(st.infiles);
  if (p.files() == 0)
    return;
  unsigned n = std::thread::hardware_concurrency();
  n = n < 2 ? 1 : n > max_workers ? max_workers : n;
  if (n > p.files())
    n = static_cast<unsigned>(p.files());
  p.start(n);
  for (size_t i = 0; i < p.files(); i++) {
    infile *f = p.file(i);
    before(f);
    while (std::unique_ptr<xref_piece> piece = p.next_piece(i)) {
      if (piece->error != read_error::none)
        raise_read_error(f, piece->error);
      merge_piece(st, f, *piece);
      p.give_back(std::move(piece));
    }
    finish_module(st, f);
  }
}

} // namespace telvo
