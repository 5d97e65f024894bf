// The base every other folder stands on: the fatal exit and the allocation helpers, the
// threads that share work out, and the paths names are looked up by.
#pragma once

#include <atomic>
#include <cstddef>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/executor.h"

namespace telvo {

constexpr size_t inbufsize = 8192;
constexpr size_t max_shown_arg = 100; // bytes of a name that a message shows

// fatal.cc
// The one way a run fails: thrown by error, quit and out_of_memory, on any thread, and
// printed once where the run ends (print_fatal in run_main), so that a fatal error ends
// the run without ending the process: tests and fuzzers call run_main many times. A
// failed allocation in a standard container arrives as std::bad_alloc, which ends the
// run as out_of_memory does.
struct fatal_exit {
  explicit fatal_exit(int st, std::string text = {}, const char *memory = nullptr)
      : status(st), message(std::move(text)), memory_message(memory) {}
  int status;
  std::string message;        // error's, for stderr; empty: none
  const char *memory_message; // out_of_memory's (a literal: it needs no memory), for stdout
};
void print_fatal(const fatal_exit &e);
constexpr const char *no_memory_message = "FATAL ERROR: Out of memory. \n";
[[noreturn]] void quit(int status);
[[noreturn]] void error(const char *fmt, const char *arg = "");
[[noreturn]] void out_of_memory(const char *message);
void *anew(size_t size); // never null; released with free()

// A failure on demand, for tests and fuzzers: set to n, the nth event from then on fails
// as the system would fail it, once; with stays set, every event after it fails too, as
// on a full disk. Zero, as outside tests, costs two loads per event.
struct injected_fault {
  std::atomic<uint64_t> countdown{0};
  std::atomic<bool> stays{false};
  std::atomic<bool> failing{false}; // fired, and stays: cleared by whoever set it
  // Never counts below zero, also when threads race for the last event: the fault fires
  // once, and a count of zero afterwards tells that it did.
  bool now() {
    uint64_t c = countdown.load(std::memory_order_relaxed);
    if (c == 0)
      return failing.load(std::memory_order_relaxed);
    while (c != 0)
      if (countdown.compare_exchange_weak(c, c - 1)) {
        if (c == 1 && stays.load(std::memory_order_relaxed))
          failing.store(true, std::memory_order_relaxed);
        return c == 1;
      }
    return failing.load(std::memory_order_relaxed);
  }
};
extern injected_fault alloc_fault; // the store's blocks, the sort arrays, the line reader's buffer
extern injected_fault write_fault; // every write to an output, and its flush, close and rename
// malloc or calloc, null when out of memory or when alloc_fault fires; freed with free().
void *sys_alloc(size_t size, bool zeroed);

// SIGINT, SIGTERM and SIGHUP blocked on this thread for as long as it lives; a thread
// started meanwhile keeps them blocked for good (the executor starts every thread so).
struct signals_blocked {
  sigset_t old;
  signals_blocked();
  ~signals_blocked();
  signals_blocked(const signals_blocked &) = delete;
  signals_blocked &operator=(const signals_blocked &) = delete;
};

// The instant that every output of a run shows, had once per run (report_time).
struct run_stamp {
  std::time_t time = 0;
  bool fixed = false; // from SOURCE_DATE_EPOCH, shown in UTC; else local time
  bool known = false; // time holds the run's instant
};

// paths.cc
void upper(std::string *s); // a to z to upper case, nothing else
// Each folder's entries by their upper-cased name, each list in byte order, so that the
// choice among case variants never depends on directory order. A run keeps one, so that a
// folder is read once per run: thousands of inputs in one folder cost one listing, not one
// each. Without one, a lookup lists what it needs for itself.
struct folder_cache {
  std::unordered_map<std::string, std::unordered_map<std::string, std::vector<std::string>>>
      folders;
};
// A path as typed ('\' or '/' between folders) in the form the system opens. The report
// is opened as os_path(rptname); messages show rptname itself.
std::string os_path(const std::string &path);
// True when path names nothing yet, or something other than a folder that this process
// may open for writing.
bool may_write(const std::string &path);
// The readable file (or, with want_dir, the folder) that path names, each component taken
// exactly when it exists so and else matched without regard to letter case; *found
// receives the path on disk.
bool find_path(folder_cache *cache, const std::string &path, std::string *found,
               bool want_dir = false, struct stat *seen = nullptr);

} // namespace telvo
