// The base every other folder stands on: the fatal exit and the allocation helpers, the
// threads that share work out, and the paths names are looked up by.
#pragma once

#include <atomic>
#include <cstddef>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace telvo {

constexpr size_t inbufsize = 8192;
constexpr size_t max_shown_arg = 100; // bytes of a name that a message shows

// fatal.cc
// Thrown by quit and caught in run_main, so that a fatal error ends the run without
// ending the process: tests and fuzzers call run_main many times.
struct fatal_exit {
  int status;
};
[[noreturn]] void quit(int status);
[[noreturn]] void error(const char *fmt, const char *arg = "");
[[noreturn]] void out_of_memory(const char *message);
void *anew(size_t size); // never null; released with free()
// Set on worker threads: there a failed allocation says nothing and travels as a value,
// so that the message comes in its turn. Constant-initialized, so that no use needs to
// ask whether it has been initialized on this thread (a check gcc's sanitizer build got
// wrong, taking the variable for a null pointer).
extern constinit thread_local bool quiet_out_of_memory;
// Quiet for as long as it lives: what it covers may fail for want of memory without that
// being the run's failure (a helper thread that cannot be had, say).
struct quiet_scope {
  bool was = quiet_out_of_memory;
  quiet_scope() { quiet_out_of_memory = true; }
  ~quiet_scope() { quiet_out_of_memory = was; }
  quiet_scope(const quiet_scope &) = delete;
  quiet_scope &operator=(const quiet_scope &) = delete;
};
// Set on a thread whose failures another thread tells: out_of_memory then keeps its
// message in held_out_of_memory (a string literal) instead of printing it, and ends as
// ever.
extern constinit thread_local bool hold_out_of_memory;
extern constinit thread_local const char *held_out_of_memory;

// A failure on demand, for tests and fuzzers: set to n, the nth event from then on fails
// as the system would fail it, once. Zero, as outside tests, costs one load per event.
struct injected_fault {
  std::atomic<uint64_t> countdown{0};
  // Never counts below zero, also when threads race for the last event: the fault fires
  // once, and a count of zero afterwards tells that it did.
  bool now() {
    uint64_t c = countdown.load(std::memory_order_relaxed);
    while (c != 0)
      if (countdown.compare_exchange_weak(c, c - 1))
        return c == 1;
    return false;
  }
};
extern injected_fault alloc_fault; // the store's blocks, the sort arrays, the line reader's buffer
extern injected_fault write_fault; // every write to an output, and its flush, close and rename
// malloc or calloc, null when out of memory or when alloc_fault fires; freed with free().
void *sys_alloc(size_t size, bool zeroed);

// SIGINT, SIGTERM and SIGHUP blocked on this thread for as long as it lives.
struct signals_blocked {
  sigset_t old;
  signals_blocked();
  ~signals_blocked();
  signals_blocked(const signals_blocked &) = delete;
  signals_blocked &operator=(const signals_blocked &) = delete;
};
// Every thread the programs start comes from here, with those signals blocked for good:
// they reach only the run's thread, whose handler knows the outputs to drop. Taken by a
// helper thread, the handler would run while the run's thread changes those outputs.
template <class... Args> std::thread start_thread(Args &&...args) {
  signals_blocked blocked; // the new thread inherits the mask
  return std::thread(std::forward<Args>(args)...);
}

// workers.cc
// How many threads work that is shared out may use: the machine's, at most eight.
unsigned worker_threads();
// A run whose inputs are small runs on its own thread alone: starting the reading,
// sorting and writing threads would cost it more than they save (a fuzzer makes
// thousands of such runs a second). Set by the run before it reads; false by default.
void set_one_thread(bool on);
bool one_thread();
// Inputs of at most this many bytes in all make a one-thread run. Tests and fuzzers set
// it to reach the threads with small inputs too.
constexpr uint64_t one_thread_bytes = 1 << 20;
void set_one_thread_limit(uint64_t bytes);
uint64_t one_thread_limit();
// The processors a run's threads may share: the machine's, or 1 for a one-thread run.
unsigned run_cores();
// Runs task(i, worker) for every i below n, on the calling thread and up to threads - 1
// others; worker (below threads) tells apart the scratch memory a task may use, as no two
// tasks with the same worker run at once. Returns once all have run. Out of memory in any
// task ends the run with its message, told once; any other failure is raised here.
void parallel_for(size_t n, unsigned threads, const std::function<void(size_t, unsigned)> &task);
// Parts 0, 1, ... each first prepared by prepare(i, slot) on the calling thread, in order,
// until it returns false (there is no part i); then made by make(i, slot) on up to
// threads - 1 worker threads; then used by use(i, slot) on the calling thread in order of
// i. slot, below in_order_slots(threads), names the caller's storage for part i: part i
// is prepared only once part i - slots has been used, so at most that many parts are on
// hand at once. Where no worker can be had, the calling thread makes each part itself. A
// failure to make a part ends the run as parallel_for's do; a failure in prepare or use
// ends it at once, the workers stopped.
size_t in_order_slots(unsigned threads);
void in_order(unsigned threads, const std::function<bool(size_t, size_t)> &prepare,
              const std::function<void(size_t, size_t)> &make,
              const std::function<void(size_t, size_t)> &use);

// team.cc
// A few threads kept for many short jobs, which they share with the calling thread:
// run(n, task, arg) calls task(arg, i) once for every slice i below n, on the caller and
// the team, and returns once all have run. Tasks must not throw or allocate: a job is a
// pure read of memory the caller does not change meanwhile. The threads are started at
// the first job, quietly; where none can be had, the caller runs every slice itself.
// Only one thread at a time may run jobs.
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
  bool started_ = false;
  std::vector<std::thread> threads_;
  std::atomic<uint32_t> job_{0};    // bumped for each job, and to stop
  std::atomic<uint64_t> ticket_{0}; // the job's slices << 32 | the next slice to claim
  std::atomic<uint32_t> done_{0};   // slices of the job that have run
  std::atomic<bool> stop_{false};
  void (*task_)(void *, size_t) = nullptr;
  void *arg_ = nullptr;
};

// paths.cc
void upper(std::string *s); // a to z to upper case, nothing else
void forget_folders(); // the folder listings that case-blind names were matched against
// A path as typed ('\' or '/' between folders) in the form the system opens. The report
// is opened as os_path(rptname); messages show rptname itself.
std::string os_path(const std::string &path);
// True when path names nothing yet, or something other than a folder that this process
// may open for writing.
bool may_write(const std::string &path);
// The readable file (or, with want_dir, the folder) that path names, each component taken
// exactly when it exists so and else matched without regard to letter case; *found
// receives the path on disk.
bool find_path(const std::string &path, std::string *found, bool want_dir = false,
               struct stat *seen = nullptr);

} // namespace telvo
