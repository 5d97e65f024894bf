// A few threads kept for a run of short jobs: each job is cut into slices that the
// calling thread and the team claim in turn, so that the result never depends on who
// ran what. A job is handed over with no lock: its slices are claimed from one atomic
// word, and the team sleeps on another. The threads are the executor's, lent to the team
// for as long as it lives.

#include <chrono>
#include <thread>

#include "base/base.h"

namespace telvo {

static void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

thread_team::~thread_team() {
  stop_.store(true, std::memory_order_relaxed);
  job_.fetch_add(1, std::memory_order_release);
  job_.notify_all();
  threads_.join();
}

void thread_team::start() {
  started_ = true;
  // A thread that cannot be had is no failure: the calling thread runs its share.
  for (unsigned i = 0; i < wanted_ && threads_.run([this] { work(); }); i++)
    running_++;
}

// Claims slices of whatever job is current until none is left. A claim past the end
// changes nothing that counts, and a new job stores its word afresh, so the claims of a
// thread that comes late to a finished job fall past its end and run nothing; one that
// comes late to a job and gets a slice of the next runs that instead.
bool thread_team::claim() {
  bool ran = false;
  for (;;) {
    uint64_t t = ticket_.fetch_add(1, std::memory_order_acq_rel);
    auto n = static_cast<uint32_t>(t >> 32);
    auto i = static_cast<uint32_t>(t);
    if (i >= n)
      return ran;
    ran = true;
    task_(arg_, i);
    // The caller waits until every slice has run before it starts another job.
    if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == n)
      done_.notify_one();
  }
}

void thread_team::work() {
  uint32_t seen = 0;
  bool expect = false; // woken, and the job has not come yet
  for (;;) {
    uint32_t j = job_.load(std::memory_order_acquire);
    if (j == seen && expect) {
      // Waking a thread takes longer than many a job: woken early (wake), it waits for
      // the job awake, for a while, and lets any thread that waits for its processor go
      // first: on a busy machine that may be the one making the job.
      auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(expect_us);
      for (unsigned spin = 1; j == seen; spin++) {
        relax();
        j = job_.load(std::memory_order_acquire);
        if (spin % 64 == 0) {
          if (std::chrono::steady_clock::now() > until)
            break;
          std::this_thread::yield();
        }
      }
    }
    if (j == seen) {
      do {
        job_.wait(seen, std::memory_order_acquire);
        j = job_.load(std::memory_order_acquire);
      } while (j == seen);
      job_.notify_one(); // the next that sleeps: each wakes one, not the caller them all
    }
    seen = j;
    if (stop_.load(std::memory_order_relaxed))
      return;
    expect = !claim();
  }
}

void thread_team::wake() {
  if (!started_)
    start();
  if (!running_)
    return;
  job_.fetch_add(1, std::memory_order_release);
  job_.notify_one();
}

void thread_team::run(size_t slices, void (*task)(void *, size_t), void *arg) {
  if (slices == 0)
    return;
  if (!started_)
    start();
  if (!running_) {
    for (size_t i = 0; i < slices; i++)
      task(arg, i);
    return;
  }
  task_ = task;
  arg_ = arg;
  auto n = static_cast<uint32_t>(slices);
  done_.store(0, std::memory_order_relaxed);
  ticket_.store(uint64_t{n} << 32, std::memory_order_release);
  job_.fetch_add(1, std::memory_order_release);
  job_.notify_one(); // no system call when every thread is awake
  claim();
  for (uint32_t d = done_.load(std::memory_order_acquire); d != n;
       d = done_.load(std::memory_order_acquire))
    done_.wait(d, std::memory_order_acquire);
}

} // namespace telvo
