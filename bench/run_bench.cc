// A whole run on a large synthetic code base: many modules, public and local names, and
// millions of references, read and reported in this process.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"

namespace fs = std::filesystem;

namespace {

// modules × (publics + locals) definitions, refs references per module, spread over the
// names of every module so that most references cross files.
fs::path make_code_base(int modules, int names, int refs) {
  fs::path dir = fs::temp_directory_path() / ("telvo-bench-" + std::to_string(modules) + "-" +
                                              std::to_string(names) + "-" + std::to_string(refs));
  if (fs::exists(dir / "done"))
    return dir;
  fs::create_directories(dir);
  std::string sym;
  for (int m = 0; m < modules; m++) {
    std::string x;
    std::string file = "MOD" + std::to_string(m) + ".ASM";
    x += "CODE S G " + file + " % % 1\r\n";
    for (int i = 0; i < names; i++) {
      std::string n = std::to_string(m) + "_" + std::to_string(i);
      x += "PROC" + n + " P G " + file + " CODE % " + std::to_string(10 + 4 * i) + "\r\n";
      x += "VAR" + n + " V G " + file + " CODE PROC" + n + " " + std::to_string(12 + 4 * i) + "\r\n";
      x += "LOC" + n + " L M " + file + " CODE PROC" + n + " " + std::to_string(11 + 4 * i) + "\r\n";
      sym += "0G    PROC" + n + " " + std::to_string(1000 + i) + "\r\n";
    }
    x += "%\r\n";
    for (int r = 0; r < refs; r++) {
      int tm = (m * 7 + r) % modules, ti = (r * 31) % names;
      std::string n = std::to_string(tm) + "_" + std::to_string(ti);
      const char *kind = r % 3 == 0 ? "PROC" : r % 3 == 1 ? "VAR" : "LOC";
      if (kind[0] == 'L')
        n = std::to_string(m) + "_" + std::to_string(ti);
      x += std::string(kind) + n + " " + std::to_string(20000 + r % 30000) + " CODE PROC" +
           std::to_string(m) + "_" + std::to_string(r % names) + " " + file + "\r\n";
    }
    std::string module = "m";
    module.append(std::to_string(m)).append(".xrf");
    FILE *f = std::fopen((dir / module).c_str(), "wb");
    std::fwrite(x.data(), 1, x.size(), f);
    std::fclose(f);
  }
  FILE *f = std::fopen((dir / "prog.sym").c_str(), "wb");
  std::fwrite(sym.data(), 1, sym.size(), f);
  std::fclose(f);
  FILE *cmd = std::fopen((dir / "cmd").c_str(), "wb");
  std::fputs("out = prog", cmd);
  for (int m = 0; m < modules; m++)
    std::fprintf(cmd, " m%d", m);
  std::fputs(" -QU;\n", cmd);
  std::fclose(cmd);
  std::fclose(std::fopen((dir / "done").c_str(), "wb"));
  return dir;
}

void whole_run(benchmark::State &state) {
  int modules = static_cast<int>(state.range(0));
  int refs = static_cast<int>(state.range(1));
  fs::path dir = make_code_base(modules, 2000, refs);
  fs::path old = fs::current_path();
  fs::current_path(dir);
  std::string arg0 = "telvo", arg1 = "@cmd";
  std::vector<char *> argv = {arg0.data(), arg1.data(), nullptr};
  uintmax_t bytes = 0;
  for (const auto &e : fs::directory_iterator(dir))
    if (e.path().extension() == ".xrf")
      bytes += e.file_size();
  for (auto _ : state) {
    int status = telvo::run_main(2, argv.data());
    if (status != 0)
      state.SkipWithError("run failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["refs"] = static_cast<double>(modules) * refs;
  fs::current_path(old);
}
BENCHMARK(whole_run)->Args({40, 25000})->Args({200, 10000})->Unit(benchmark::kMillisecond);

// The same runs with the outputs beside the report: 0 the report alone, 1 with -JSON,
// 2 with -HTML, 3 with both. What each output costs is its time less the report's.
void whole_run_outputs(benchmark::State &state) {
  int modules = static_cast<int>(state.range(0));
  int refs = static_cast<int>(state.range(1));
  static const char *const extra[] = {"", " -JSON", " -HTML", " -JSON -HTML"};
  const char *opts = extra[state.range(2)];
  fs::path dir = make_code_base(modules, 2000, refs);
  fs::path old = fs::current_path();
  fs::current_path(dir);
  std::vector<std::string> args = {"telvo", "@cmd"};
  for (const char *p = opts; *p;) {
    while (*p == ' ')
      p++;
    const char *e = p;
    while (*e && *e != ' ')
      e++;
    if (e > p)
      args.emplace_back(p, e);
    p = e;
  }
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    int status = telvo::run_main(static_cast<int>(args.size()), argv.data());
    if (status != 0)
      state.SkipWithError("run failed");
  }
  state.counters["refs"] = static_cast<double>(modules) * refs;
  fs::current_path(old);
}
BENCHMARK(whole_run_outputs)
    ->ArgsProduct({{40}, {25000}, {0, 1, 2, 3}})
    ->Args({200, 10000, 0})
    ->Args({200, 10000, 1})
    ->Args({200, 10000, 2})
    ->Unit(benchmark::kMillisecond);

} // namespace
