// The base every other folder stands on: the fatal exit and the allocation helpers, the
// threads that share work out, and the paths names are looked up by.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "base/executor.h"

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
