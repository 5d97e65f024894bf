// The MASM scanner's speed on a generated source tree of a million lines: twenty modules
// of PROCs, labels, data, equates, macro uses, conditionals and comments, each including a
// shared file of equates and a macro. Reported as bytes of source per second on one core.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "scan/scan.h"

namespace {

namespace fs = std::filesystem;

struct tree {
  fs::path dir;
  std::vector<std::string> modules;
  size_t bytes = 0;
  ~tree() {
    std::error_code ec;
    if (!dir.empty())
      fs::remove_all(dir, ec);
  }
};

std::string module_text(int m, int lines) {
  std::string s;
  char buf[256];
  s += "; module " + std::to_string(m) + ", generated for the scanner benchmark\n";
  s += "        INCLUDE common.inc\n";
  s += "        PUBLIC  ENTRY" + std::to_string(m) + "\n";
  s += "DATA    SEGMENT WORD PUBLIC 'DATA'\n";
  for (int i = 0; i < 200; i++) {
    std::snprintf(buf, sizeof buf, "VAR%d_%d  DW      %d        ; a counter\n", m, i, i);
    s += buf;
  }
  s += "TABLE   DB      64 DUP (?)\nDATA    ENDS\n";
  s += "CODE    SEGMENT BYTE PUBLIC 'CODE'\n        ASSUME  CS:CODE, DS:DATA\n";
  int n = int(std::count(s.begin(), s.end(), '\n'));
  int p = 0;
  while (n < lines - 2) {
    std::snprintf(buf, sizeof buf, "ENTRY%d_%d PROC NEAR\n", m, p);
    s += p == 0 ? "ENTRY" + std::to_string(m) + " PROC NEAR\n" : std::string(buf);
    for (int k = 0; k < 40 && n < lines - 4; k++, n++) {
      int v = (p * 7 + k) % 200;
      switch (k % 10) {
      case 0:
        std::snprintf(buf, sizeof buf, "; step %d of the loop: keep the count in CX\n", k);
        break;
      case 1:
        std::snprintf(buf, sizeof buf, "L%d_%d:   mov     ax, VAR%d_%d\n", p, k, m, v);
        break;
      case 2:
        std::snprintf(buf, sizeof buf, "        add     ax, WORD PTR TABLE[bx+%d]\n", k);
        break;
      case 3:
        std::snprintf(buf, sizeof buf, "        cmp     ax, LIMIT      ; against the limit\n");
        break;
      case 4:
        std::snprintf(buf, sizeof buf, "        jae     L%d_%d\n", p, k - 3);
        break;
      case 5:
        std::snprintf(buf, sizeof buf, "        SAVE    VAR%d_%d\n", m, (v + 1) % 200);
        break;
      case 6:
        std::snprintf(buf, sizeof buf, "        mov     VAR%d_%d, ax\n", m, (v + 2) % 200);
        break;
      case 7:
        std::snprintf(buf, sizeof buf, "        call    ENTRY%d_%d\n", m, p > 0 ? p - 1 : 1);
        break;
      case 8:
        std::snprintf(buf, sizeof buf, "        mov     si, OFFSET VAR%d_%d + 2\n", m, v);
        break;
      default:
        std::snprintf(buf, sizeof buf, "        int     21h\n");
      }
      s += buf;
    }
    s += "        ret\n";
    std::snprintf(buf, sizeof buf, "ENTRY%d_%d ENDP\n", m, p);
    s += p == 0 ? "ENTRY" + std::to_string(m) + " ENDP\n" : std::string(buf);
    n += 3;
    p++;
  }
  s += "CODE    ENDS\n        END\n";
  return s;
}

const tree &source_tree() {
  static tree t = [] {
    tree r;
    char templ[] = "/tmp/telvo-scan-bench-XXXXXX";
    if (!mkdtemp(templ))
      std::abort();
    r.dir = templ;
    std::FILE *f = std::fopen((r.dir / "common.inc").c_str(), "wb");
    std::fputs("LIMIT   EQU     1000\nDEBUG   =       0\nSAVE    MACRO   X\n        push    X\n"
               "        ENDM\n",
               f);
    std::fclose(f);
    for (int m = 0; m < 20; m++) {
      std::string text = module_text(m, 50000);
      std::string path = (r.dir / ("mod" + std::to_string(m) + ".asm")).string();
      f = std::fopen(path.c_str(), "wb");
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
      r.modules.push_back(path);
      r.bytes += text.size() + 60;
    }
    return r;
  }();
  return t;
}

void BM_scan_masm_million_lines(benchmark::State &state) {
  const tree &t = source_tree();
  telvo::scan::scan_options opt;
  size_t defs = 0;
  for (auto _ : state) {
    telvo::scan::diagnostics diag;
    for (const auto &m : t.modules) {
      telvo::scan::xref_list list;
      telvo::scan::scan_masm(m, opt, diag, &list);
      defs += list.defs.size();
      benchmark::DoNotOptimize(list.refs.data());
    }
  }
  benchmark::DoNotOptimize(defs);
  state.SetBytesProcessed(int64_t(state.iterations() * t.bytes));
  state.counters["lines"] = 1e6;
}
BENCHMARK(BM_scan_masm_million_lines)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_scan_masm_and_write(benchmark::State &state) {
  const tree &t = source_tree();
  telvo::scan::scan_options opt;
  for (auto _ : state) {
    telvo::scan::diagnostics diag;
    for (const auto &m : t.modules) {
      telvo::scan::xref_list list;
      telvo::scan::scan_masm(m, opt, diag, &list);
      std::string text = telvo::scan::xref_text(list);
      benchmark::DoNotOptimize(text.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * t.bytes));
}
BENCHMARK(BM_scan_masm_and_write)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
