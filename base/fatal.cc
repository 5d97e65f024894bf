// The one way out of a failed run: error, the out-of-memory exits, anew and the one place
// where the store's memory comes from; and the signal mask that keeps interrupts off
// the helper threads.
// Each unwinds to run_main instead of ending the process, which prints the message once,
// so the run's own clean-up (the partial report) is written once and fuzzers can go on
// after a fatal input.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/base.h"

namespace telvo {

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
  int n = std::snprintf(nullptr, 0, fmt, shown.c_str());
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0)
    std::snprintf(text.data(), text.size() + 1, fmt, shown.c_str());
  throw fatal_exit{1, "ERROR: " + text + "\n"};
}

void out_of_memory(const char *message) { throw fatal_exit{1, {}, message}; }

void print_fatal(const fatal_exit &e) {
  if (e.memory_message)
    std::fputs(e.memory_message, stdout);
  if (!e.message.empty())
    std::fputs(e.message.c_str(), stderr);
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
