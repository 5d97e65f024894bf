// Work shared out among threads after reading: tasks numbered 0 to n-1, claimed in turn
// by the calling thread and the workers it starts, so the result never depends on how
// many threads there were or which ran what. A worker that cannot be started leaves its
// share to the others; a failure in any task ends the run on the calling thread.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "driver/driver.h"

namespace telvo {

constexpr unsigned max_threads = 8;

unsigned worker_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return n < 1 ? 1 : n > max_threads ? max_threads : n;
}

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
    std::vector<std::thread> started;
    try {
      started.reserve(threads);
      for (unsigned w = 1; w < threads; w++)
        started.emplace_back(work, w);
    } catch (...) {
      // Fewer workers: the tasks are claimed by those there are.
    }
    work(0);
    for (std::thread &t : started)
      t.join();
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

  void start(unsigned workers) {
    quiet_scope quiet; // a worker that cannot be had is no failure
    try {
      threads_.reserve(workers);
      for (unsigned w = 0; w < workers; w++)
        threads_.emplace_back([this] { work(); });
    } catch (...) {
      // Fewer workers, or none: then the calling thread makes each part itself.
    }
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
    for (size_t k = 0; k < came && k < threads_.size(); k++)
      room_.notify_one();
  }

  // Waits until part i is made, or makes it when no worker could be had. False when a
  // worker has failed.
  bool wait_made(size_t i) {
    if (threads_.empty()) {
      make_(i, i % slots_);
      return true;
    }
    std::unique_lock<std::mutex> lk(m_);
    made_cv_.wait(lk, [&] { return failure_ || made_[i % slots_] == i + 1; });
    return !failure_;
  }

  // Stops and joins the workers; returns the first failure of one, if any.
  std::exception_ptr stop() {
    {
      std::lock_guard<std::mutex> lk(m_);
      stop_ = true;
    }
    room_.notify_all();
    for (std::thread &t : threads_)
      t.join();
    threads_.clear();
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
  std::vector<std::thread> threads_;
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
