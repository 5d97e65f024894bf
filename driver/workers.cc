// Work shared out among threads after reading: tasks numbered 0 to n-1, claimed in turn
// by the calling thread and the workers it starts, so the result never depends on how
// many threads there were or which ran what. A worker that cannot be started leaves its
// share to the others; a failure in any task ends the run on the calling thread.

#include <atomic>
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

namespace {

// Restores the caller's out-of-memory behaviour however parallel_for is left.
struct quiet_scope {
  bool was = quiet_out_of_memory;
  quiet_scope() { quiet_out_of_memory = true; }
  ~quiet_scope() { quiet_out_of_memory = was; }
};

} // namespace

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
  if (!first_failure)
    return;
  try {
    std::rethrow_exception(first_failure);
  } catch (const std::bad_alloc &) {
    out_of_memory("FATAL ERROR: Out of memory. \n");
  }
}

} // namespace telvo
