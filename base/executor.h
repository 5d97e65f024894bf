// The executor: the one place where threads start. Work is shared out by parallel_for,
// by an ordered pipeline (parts made anywhere, used in order), by a task group, and by a
// team for many short jobs; a lane is a thread of its own for blocking work that must
// stay off the run's path (paging ahead, writing, syncing, logging, sorting ahead).
// Every thread starts with SIGINT, SIGTERM and SIGHUP blocked, so that those reach the
// run's thread, which knows the outputs to drop. How many threads to use comes from the
// processors this process may run on. A failure on any thread travels back as a value
// (failure) and is raised on the run's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace telvo {

// The processors this process may run on (its affinity), at least one; read once.
unsigned cpu_count();
// How many threads work that is shared out may use: cpu_count(), at most eight.
unsigned worker_threads();
// A run whose inputs are small runs on its own thread alone: starting the reading,
// sorting and writing threads would cost it more than they save (a fuzzer makes
// thousands of such runs a second). Set by the run before it reads; false by default.
// worker_threads() and run_cores() are then 1.
void set_one_thread(bool on);
bool one_thread();
// Inputs of at most this many bytes in all make a one-thread run. Tests and fuzzers set
// it to reach the threads with small inputs too.
constexpr uint64_t one_thread_bytes = 1 << 20;
void set_one_thread_limit(uint64_t bytes);
uint64_t one_thread_limit();
// The processors a run's threads may share: cpu_count(), or 1 for a one-thread run.
unsigned run_cores();

// A failure on another thread, kept until the run's thread raises it: the first one only.
// Its message, if any, travels with it, and is printed where the run ends.
class failure {
public:
  // In a catch block, on any thread: keeps the exception being handled, unless one is kept.
  void capture() noexcept;
  bool failed() const { return set_.load(std::memory_order_acquire); }
  // On the run's thread: raises the failure there, as it was thrown.
  [[noreturn]] void raise();
  // raise(), when a failure has been kept.
  void raise_if_failed() {
    if (failed())
      raise();
  }

private:
  std::mutex m_;
  std::exception_ptr e_;
  std::atomic<bool> set_{false};
};

// Runs task(i, worker) for every i below n, on the calling thread and up to threads - 1
// others; worker (below threads) tells apart the scratch memory a task may use, as no two
// tasks with the same worker run at once. Returns once all have run. Out of memory in any
// task ends the run with its message, told once; any other failure is raised here.
void parallel_for(size_t n, unsigned threads, const std::function<void(size_t, unsigned)> &task);

// The ordered pipeline. Parts 0, 1, ... each first prepared by prepare(i, slot) on the
// calling thread, in order, until it returns false (there is no part i); then made by
// make(i, slot) on up to threads - 1 worker threads; then used by use(i, slot) on the
// calling thread in order of i. slot, below in_order_slots(threads), names the caller's
// storage for part i: part i is prepared only once part i - slots has been used, so at
// most that many parts are on hand at once. Where no worker can be had, the calling
// thread makes each part itself. A failure to make a part ends the run as parallel_for's
// do; a failure in prepare or use ends it at once, the workers stopped.
size_t in_order_slots(unsigned threads);
void in_order(unsigned threads, const std::function<bool(size_t, size_t)> &prepare,
              const std::function<void(size_t, size_t)> &make,
              const std::function<void(size_t, size_t)> &use);

// Jobs on the executor's threads while the calling thread goes on. wait() returns once
// every job has run and raises the first failure among them; the destructor waits too
// (without raising), so nothing a job uses may go before its group.
class task_group {
public:
  task_group() = default;
  ~task_group() { join(); }
  task_group(const task_group &) = delete;
  task_group &operator=(const task_group &) = delete;
  // False when no thread could be had: then the job has not run, nor will it.
  bool run(const std::function<void()> &job);
  void wait() {
    join();
    failure_.raise_if_failed();
  }
  void join(); // waits, raising nothing

  // The executor's side: how many of the group's jobs are still running.
  void started();
  void finished();

private:
  std::mutex m_;
  std::condition_variable done_;
  unsigned running_ = 0;
  failure failure_;
};

// A thread of its own for blocking work. start(body) runs body on it; join() (or the
// destructor) waits for body to return. Its failures are body's to hand back.
class lane {
public:
  lane() = default;
  ~lane() { join(); }
  lane(const lane &) = delete;
  lane &operator=(const lane &) = delete;
  // False when no thread can be had, which is no failure: the caller does without.
  bool start(std::function<void()> body);
  bool running() const { return thread_.joinable(); }
  void join() {
    if (thread_.joinable())
      thread_.join();
  }

private:
  std::thread thread_;
};

// team.cc
// A few threads kept for many short jobs, which they share with the calling thread:
// run(n, task, arg) calls task(arg, i) once for every slice i below n, on the caller and
// the team, and returns once all have run. Tasks must not throw or allocate: a job is a
// pure read of memory the caller does not change meanwhile. The threads are had at the
// first job, from a task group; where none can be had, the caller runs every slice
// itself. Only one thread at a time may run jobs.
class thread_team {
public:
  explicit thread_team(unsigned threads) : wanted_(threads) {}
  ~thread_team();
  thread_team(const thread_team &) = delete;
  thread_team &operator=(const thread_team &) = delete;
  void run(size_t slices, void (*task)(void *, size_t), void *arg); // slices below 2^32
  // A job comes soon: the team gets up now, so that the job does not wait for it.
  void wake();
  template <class Fn> void run(size_t slices, Fn &&fn) {
    using F = std::remove_reference_t<Fn>;
    run(slices, [](void *a, size_t i) { (*static_cast<F *>(a))(i); }, &fn);
  }

private:
  void start();
  void work();
  bool claim(); // true when it ran a slice

  // How long a woken thread waits awake for the job: the merging of a piece's definitions.
  static constexpr int expect_us = 200;
  unsigned wanted_;
  unsigned running_ = 0; // threads of the team at work
  bool started_ = false;
  task_group threads_;
  std::atomic<uint32_t> job_{0};    // bumped for each job, and to stop
  std::atomic<uint64_t> ticket_{0}; // the job's slices << 32 | the next slice to claim
  std::atomic<uint32_t> done_{0};   // slices of the job that have run
  std::atomic<bool> stop_{false};
  void (*task_)(void *, size_t) = nullptr;
  void *arg_ = nullptr;
};

} // namespace telvo
