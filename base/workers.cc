// Work shared out among threads after reading: tasks numbered 0 to n-1, claimed in turn
// by the calling thread and the workers it is lent, so the result never depends on how
// many threads there were or which ran what. A worker that cannot be had leaves its
// share to the others; a failure in any task ends the run on the calling thread.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "base/base.h"

namespace telvo {

constexpr unsigned max_threads = 8;

static std::atomic<bool> one_thread_run{false};

static std::atomic<uint64_t> one_thread_max{one_thread_bytes};

void set_one_thread(bool on) { one_thread_run.store(on, std::memory_order_relaxed); }

void set_one_thread_limit(uint64_t bytes) { one_thread_max.store(bytes); }

uint64_t one_thread_limit() { return one_thread_max.load(); }

bool one_thread() { return one_thread_run.load(std::memory_order_relaxed); }

unsigned run_cores() {
  static const unsigned cores = std::thread::hardware_concurrency(); // reads a file each time
  return one_thread() ? 1 : cores;
}

unsigned worker_threads() {
  static const unsigned n = [] {
    unsigned cores = std::thread::hardware_concurrency();
    return cores < 1 ? 1 : cores > max_threads ? max_threads : cores;
  }();
  return one_thread() ? 1 : n;
}

namespace {

// The helpers lent for one piece of shared work, and how many of them are still at it.
struct crew {
  std::mutex m;
  std::condition_variable done;
  unsigned running = 0;

  // Returns once every helper lent for this work has finished it.
  void wait() {
    std::unique_lock<std::mutex> lk(m);
    done.wait(lk, [this] { return running == 0; });
  }
};

// Threads kept for the whole process and lent to shared work: a run shares work out a
// hundred times or so, and starting and ending a thread costs about as much as a small
// task (its stack and its first pages come anew each time). A helper waits for a job,
// runs it, and waits again. None is ever needed: the caller of shared work does all of it
// that no helper takes, so work runs on however many there are, from any thread at once.
class helpers {
public:
  // Lends up to n helpers to job, counted in c; returns how many took it.
  unsigned lend(unsigned n, const std::function<void()> &job, crew &c) {
    unsigned lent = 0;
    std::lock_guard<std::mutex> lk(m_);
    while (lent < n) {
      helper *h = nullptr;
      if (!idle_.empty()) {
        h = idle_.back();
        idle_.pop_back();
      } else if (all_.size() < max_helpers) {
        h = start_helper();
      }
      if (!h)
        break;
      try {
        h->job = job;
      } catch (...) {
        idle_.push_back(h); // room for every helper is kept
        break;
      }
      h->c = &c;
      {
        std::lock_guard<std::mutex> ck(c.m);
        c.running++;
      }
      lent++;
      h->wake.notify_one();
    }
    return lent;
  }

private:
  // Work of two threads at once (the report's and the sorting thread's) may each want
  // all the helpers one could use.
  static constexpr size_t max_helpers = 2 * max_threads;

  struct helper {
    std::condition_variable wake;
    std::function<void()> job; // empty while idle
    crew *c = nullptr;
  };

  // A new helper, or null where none can be had; with m_ held.
  helper *start_helper() {
    quiet_scope quiet; // a helper that cannot be had is no failure
    try {
      all_.reserve(all_.size() + 1);
      idle_.reserve(all_.size() + 1); // a helper's return never allocates
      auto h = std::make_unique<helper>();
      start_thread(&helpers::serve, this, h.get()).detach();
      all_.push_back(std::move(h));
      return all_.back().get();
    } catch (...) {
      return nullptr;
    }
  }

  void serve(helper *h) {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      h->wake.wait(lk, [h] { return static_cast<bool>(h->job); });
      std::function<void()> job = std::move(h->job);
      h->job = nullptr;
      crew *c = h->c;
      lk.unlock();
      // Each job begins as on a thread of its own.
      quiet_out_of_memory = false;
      hold_out_of_memory = false;
      held_out_of_memory = nullptr;
      try {
        job();
      } catch (...) {
        // The jobs keep their failures for their callers; nothing is left to get here.
      }
      job = nullptr; // what it holds goes before its caller may go on
      lk.lock();
      idle_.push_back(h);
      std::lock_guard<std::mutex> ck(c->m);
      c->running--;
      c->done.notify_all();
    }
  }

  std::mutex m_;
  std::vector<std::unique_ptr<helper>> all_;
  std::vector<helper *> idle_;
};

// Never destroyed: helpers wait for jobs until the process ends, and a static pool would
// be torn down under them at exit. Made in place, as having it must not fail.
helpers &the_helpers() {
  alignas(helpers) static unsigned char room[sizeof(helpers)];
  static helpers *h = new (room) helpers;
  return *h;
}

} // namespace

static void raise_failure(std::exception_ptr failure);

void parallel_for(size_t n, unsigned threads, const std::function<void(size_t, unsigned)> &task) {
  if (n == 0)
    return;
  if (threads > n)
    threads = static_cast<unsigned>(n);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first_failure;
  std::mutex m;
  auto work = [&](unsigned worker) {
    try {
      for (size_t i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < n;)
        task(i, worker);
    } catch (...) {
      std::lock_guard<std::mutex> lk(m);
      if (!first_failure)
        first_failure = std::current_exception();
      failed = true;
    }
  };
  {
    // No thread prints: a failure is told once, below, on the calling thread.
    quiet_scope quiet;
    crew c;
    std::atomic<unsigned> next_worker{1};
    if (threads > 1)
      the_helpers().lend(threads - 1, [&] { work(next_worker.fetch_add(1)); }, c);
    work(0);
    c.wait();
  }
  if (first_failure)
    raise_failure(first_failure);
}

namespace {

// What in_order's workers and its calling thread share.
class ordered_work {
public:
  ordered_work(size_t slots, const std::function<void(size_t, size_t)> &make)
      : slots_(slots), made_(slots, 0), make_(make) {}

  // Joins the workers however the calling thread leaves, a write error included.
  ~ordered_work() { stop(); }

  // Fewer workers, or none: then the calling thread makes each part itself.
  void start(unsigned workers) {
    quiet_scope quiet; // a worker that cannot be had is no failure
    workers_ = the_helpers().lend(workers, [this] { work(); }, crew_);
  }

  // Parts below n are ready to be made; last: there are no others. A worker is woken for
  // each part that came, mostly one a part: waking them all would send all but one back
  // to sleep, a system call each, on the thread that prints.
  void prepared(size_t n, bool last) {
    size_t came;
    bool ends;
    {
      std::lock_guard<std::mutex> lk(m_);
      came = n - prepared_;
      ends = last && !last_;
      prepared_ = n;
      last_ = last;
    }
    if (ends) {
      room_.notify_all(); // those with nothing left to make go
      return;
    }
    for (size_t k = 0; k < came && k < workers_; k++)
      room_.notify_one();
  }

  // Waits until part i is made, or makes it when no worker could be had. False when a
  // worker has failed.
  bool wait_made(size_t i) {
    if (!workers_) {
      make_(i, i % slots_);
      return true;
    }
    std::unique_lock<std::mutex> lk(m_);
    made_cv_.wait(lk, [&] { return failure_ || made_[i % slots_] == i + 1; });
    return !failure_;
  }

  // Stops the workers and waits for them; returns the first failure of one, if any.
  std::exception_ptr stop() {
    {
      std::lock_guard<std::mutex> lk(m_);
      stop_ = true;
    }
    room_.notify_all();
    crew_.wait();
    workers_ = 0;
    return failure_;
  }

private:
  void work() {
    quiet_out_of_memory = true; // told once, by the calling thread
    for (;;) {
      size_t i;
      {
        std::unique_lock<std::mutex> lk(m_);
        room_.wait(lk, [&] { return stop_ || next_ < prepared_ || last_; });
        if (stop_ || next_ >= prepared_)
          return;
        i = next_++;
      }
      try {
        make_(i, i % slots_);
      } catch (...) {
        std::lock_guard<std::mutex> lk(m_);
        if (!failure_)
          failure_ = std::current_exception();
        stop_ = true;
        made_cv_.notify_all();
        room_.notify_all();
        return;
      }
      {
        std::lock_guard<std::mutex> lk(m_);
        made_[i % slots_] = i + 1;
      }
      made_cv_.notify_all();
    }
  }

  size_t slots_;
  std::vector<size_t> made_; // per slot: 1 + the part in it, once made
  const std::function<void(size_t, size_t)> &make_;
  crew crew_;
  unsigned workers_ = 0; // lent to this work
  std::mutex m_;
  std::condition_variable made_cv_;
  std::condition_variable room_;
  size_t next_ = 0;     // the next part to make
  size_t prepared_ = 0; // parts that may be made
  bool last_ = false;   // prepared_ is all there are
  bool stop_ = false;
  std::exception_ptr failure_;
};

} // namespace

static void raise_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc &) {
    out_of_memory("FATAL ERROR: Out of memory. \n");
  }
}

size_t in_order_slots(unsigned threads) { return threads < 2 ? 1 : size_t{threads} + 2; }

void in_order(unsigned threads, const std::function<bool(size_t, size_t)> &prepare,
              const std::function<void(size_t, size_t)> &make,
              const std::function<void(size_t, size_t)> &use) {
  size_t slots = in_order_slots(threads);
  ordered_work work(slots, make);
  size_t n = 0; // parts prepared
  bool last = false;
  auto prepare_upto = [&](size_t limit) {
    while (!last && n < limit) {
      if (prepare(n, n % slots))
        n++;
      else
        last = true;
    }
    work.prepared(n, last);
  };
  prepare_upto(slots);
  if (threads > 1 && n > 1)
    work.start(threads - 1);
  for (size_t i = 0; i < n; i++) {
    if (!work.wait_made(i))
      raise_failure(work.stop());
    use(i, i % slots);
    prepare_upto(i + 1 + slots);
  }
}

} // namespace telvo
