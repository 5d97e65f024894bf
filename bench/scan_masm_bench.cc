// The MASM scanner on code that declares nearly everything through macros, as DOS-era
// system sources do: a million lines where every PROC, entry point and return is a macro
// call with LOCAL labels, plus a conditional per PROC. Bytes of source per second, one core.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "scan/scan.h"

namespace {

std::string macro_heavy_text(int lines) {
  std::string s = "procedure MACRO name,distance\n PUBLIC name\nname PROC distance\nENDM\n"
                  "entry MACRO name\n PUBLIC name\nname:\nENDM\n"
                  "return MACRO\n LOCAL a\na:\n RET\nret_l = a\nENDM\n"
                  "I_NEED MACRO sym,len\n IFIDN <len>,<WORD>\n EXTRN sym:WORD\n ELSE\n"
                  " EXTRN sym:BYTE\n ENDIF\nENDM\n"
                  "TRUE EQU 0FFFFH\nFALSE EQU NOT TRUE\n"
                  "CODE SEGMENT BYTE PUBLIC 'CODE'\n ASSUME CS:CODE,DS:CODE\n";
  char buf[160];
  int n = 24, p = 0;
  while (n < lines - 2) {
    std::snprintf(buf, sizeof buf, "        procedure P%d,NEAR\n        I_NEED V%d,WORD\n", p,
                  p % 500);
    s += buf;
    for (int k = 0; k < 16; k++) {
      switch (k % 4) {
      case 0:
        std::snprintf(buf, sizeof buf, "L%d_%d:  mov ax, WORD PTR [bx+V%d] ; load\n", p, k,
                      p % 500);
        break;
      case 1:
        std::snprintf(buf, sizeof buf, "        entry E%d_%d\n", p, k);
        break;
      case 2:
        std::snprintf(buf, sizeof buf, "        cmp ax, 1234h\n");
        break;
      default:
        std::snprintf(buf, sizeof buf, "        call P%d\n", p > 0 ? p - 1 : 0);
      }
      s += buf;
    }
    std::snprintf(buf, sizeof buf, "        IF FALSE\n        nop\n        ENDIF\n"
                                   "        return\nP%d ENDP\n", p);
    s += buf;
    n += 23;
    p++;
  }
  s += "CODE ENDS\n END\n";
  return s;
}

void BM_scan_masm_macro_heavy(benchmark::State &state) {
  char templ[] = "/tmp/telvo-scan-macro-bench-XXXXXX";
  if (!mkdtemp(templ))
    std::abort();
  std::filesystem::path dir = templ;
  std::string text = macro_heavy_text(1000000);
  std::string path = (dir / "macros.asm").string();
  std::FILE *f = std::fopen(path.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  for (auto _ : state) {
    telvo::scan::scan_options opt;
    telvo::scan::diagnostics diag;
    telvo::scan::xref_list list;
    telvo::scan::scan_masm(path, opt, diag, &list);
    benchmark::DoNotOptimize(list.defs.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_scan_masm_macro_heavy)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
