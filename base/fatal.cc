// The one way out of a failed run: error, the out-of-memory exits, anew and the one place
// where the store's memory comes from; and the signal mask that keeps interrupts off
// the helper threads.
// quit unwinds to run_main instead of ending the process, so the run's own clean-up
// (the partial report) is written once and fuzzers can go on after a fatal input.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/base.h"

namespace telvo {

constinit thread_local bool quiet_out_of_memory = false;
constinit thread_local bool hold_out_of_memory = false;

void quit(int status) { throw fatal_exit{status}; }

void error(const char *fmt, const char *arg) {
  // The argument is always outside data (a name, an option as typed) and may be of any
  // length: a message stays readable with a bounded prefix of it.
  std::string shown(arg, strnlen(arg, max_shown_arg + 1));
  if (shown.size() > max_shown_arg) {
    size_t cut = max_shown_arg;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80)
      cut--; // not inside a UTF-8 character
    shown.resize(cut);
    shown += "...";
  }
  std::fputs("ERROR: ", stderr);
  std::fprintf(stderr, fmt, shown.c_str());
  std::fputs("\n", stderr);
  quit(1);
}

constinit thread_local const char *held_out_of_memory = nullptr;

void out_of_memory(const char *message) {
  if (hold_out_of_memory) {
    held_out_of_memory = message;
    quit(1);
  }
  std::fputs(message, stdout);
  quit(1);
}

signals_blocked::signals_blocked() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, &old);
}

signals_blocked::~signals_blocked() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }

injected_fault alloc_fault;
injected_fault write_fault;

void *sys_alloc(size_t size, bool zeroed) {
  if (alloc_fault.now())
    return nullptr;
  return zeroed ? std::calloc(1, size) : std::malloc(size);
}

void *anew(size_t size) {
  void *p = sys_alloc(size ? size : 1, false);
  if (!p)
    out_of_memory("FATAL ERROR: Out of memory. \n");
  return p;
}

} // namespace telvo
