// telvo-lsp: the language server on stdin and stdout.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>

#include "lsp/server.h"

#ifndef TELVO_VERSION
#define TELVO_VERSION "0"
#endif

static const char usage_text[] =
    "Usage: telvo-lsp [OPTION]...\n"
    "A language server (Language Server Protocol 3.17, on stdin and stdout) for MASM and\n"
    "NASM code: definitions, references, hover, symbols, rename and call hierarchy across\n"
    "every module of the workspace, from the sources as telvo-scan reads them.\n"
    "\n"
    "The workspace's root folder may hold telvo.project (written by telvo-scan\n"
    "--save-project): the sources, -I folders, -D names, syntax and map files. Without\n"
    "it every .asm file under the root is read with the defaults.\n"
    "\n"
    "  --stdio    talk on stdin and stdout (the default; for clients that pass it)\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n";

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(usage_text, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::fputs("telvo-lsp " TELVO_VERSION "\n", stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--stdio") != 0) {
      std::fprintf(stderr, "telvo-lsp: unknown option: %s\nTry 'telvo-lsp --help' for more information.\n",
                   argv[i]);
      return 1;
    }
  }
  // A client that goes away while an answer is written ends the server through write's
  // error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    telvo::lsp::server s;
    return s.run(0, 1);
  } catch (const std::bad_alloc &) {
    std::fputs("telvo-lsp: out of memory\n", stderr);
    return 1;
  }
}
