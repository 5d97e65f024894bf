// Reader throughput on large inputs: synthetic cross-reference files of 1M references to
// 2k or 100k names, and a symbol file naming every definition, read from the page cache.
// With 2k names the store stays in the CPU caches and the reading and splitting show;
// with 100k names the cache misses of the table lookups take most of the time.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <string>
#include <vector>
#include <unistd.h>

#include "app/app.h"
#include "read/read.h"

using namespace telvo;

namespace {

constexpr int n_refs = 1000000;

struct temp_file {
  std::string path;
  size_t size = 0;
  explicit temp_file(const std::string &bytes) {
    char templ[] = "/tmp/telvo-bench-XXXXXX";
    int fd = mkstemp(templ);
    path = templ;
    for (size_t done = 0; fd >= 0 && done < bytes.size();) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0)
        break;
      done += static_cast<size_t>(n);
    }
    if (fd >= 0)
      close(fd);
    size = bytes.size();
  }
  ~temp_file() { unlink(path.c_str()); }
};

std::string sym(int i, int n_defs) {
  return "SYMBOL_" + std::to_string(static_cast<long>(i) * 7919 % n_defs);
}

// Definitions of every kind and scope over 50 segments and 200 PROCs; references spread
// over the names (one in twenty to a name never defined), 20 source files and lines that
// cover the 16-bit range.
std::string make_xref(int n_defs) {
  std::string s;
  s.reserve(64u * (static_cast<size_t>(n_defs) + n_refs));
  for (int i = 0; i < 200; i++)
    s += "PROC_" + std::to_string(i) + " P " + (i % 3 ? "G" : "M") + " SRC" +
         std::to_string(i % 20) + ".ASM SEG_" + std::to_string(i % 50) + " % " +
         std::to_string(i) + "\r\n";
  for (int i = 0; i < n_defs; i++)
    s += sym(i, n_defs) + " V " + (i % 4 ? "G" : "M") + " SRC" + std::to_string(i % 20) +
         ".ASM SEG_" + std::to_string(i % 50) + " PROC_" + std::to_string(i % 200) + " " +
         std::to_string(i % 60000) + "\r\n";
  s += "%\r\n";
  for (int i = 0; i < n_refs; i++)
    s += (i % 20 ? sym(i, n_defs) : "UNDEF_" + std::to_string(i % 1000)) + " " +
         std::to_string(i % 65000) + " SEG_" + std::to_string(i % 50) + " PROC_" +
         std::to_string(i % 200) + " SRC" + std::to_string(i % 20) + ".ASM\r\n";
  return s;
}

const temp_file &xref_file(int n_defs) {
  if (n_defs == 2000) {
    static temp_file small(make_xref(2000));
    return small;
  }
  static temp_file large(make_xref(100000));
  return large;
}

const temp_file &sym_file() {
  static temp_file f([] {
    std::string s;
    for (int i = 0; i < 100000; i++)
      s += sym(i, 100000) + " " + std::to_string(i * 16) + "\r\n";
    return s;
  }());
  return f;
}

infile *node(store &st, const std::string &path) {
  auto *f = store_new<infile>(st);
  f->name = makename(st, "BENCH.xrf");
  f->path = makename(st, path);
  return f;
}

void read_xref(benchmark::State &state) {
  const temp_file &x = xref_file(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    store st;
    getxref(st, node(st, x.path));
    benchmark::DoNotOptimize(st.publicsyms.count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * x.size));
  state.counters["MiB"] = static_cast<double>(x.size) / (1 << 20);
}
BENCHMARK(read_xref)->Arg(2000)->Arg(100000)->Unit(benchmark::kMillisecond);

void read_symbols(benchmark::State &state) {
  const temp_file &x = xref_file(100000);
  const temp_file &s = sym_file();
  store st;
  getxref(st, node(st, x.path));
  for (auto _ : state)
    getsyms(st, node(st, s.path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size));
}
BENCHMARK(read_symbols)->Unit(benchmark::kMillisecond);

// The reading alone: what the block reader costs before any parsing.
void read_lines(benchmark::State &state) {
  const temp_file &x = xref_file(100000);
  for (auto _ : state) {
    line_reader in(x.path.c_str(), "Cannot open file %s.", "Bad Cross Ref File: %s", "BENCH.xrf");
    std::string_view line;
    size_t n = 0;
    while (in.next(&line))
      n++;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * x.size));
}
BENCHMARK(read_lines)->Unit(benchmark::kMillisecond);

// Reading and splitting every line into its fields, without the store.
void split_lines(benchmark::State &state) {
  const temp_file &x = xref_file(100000);
  for (auto _ : state) {
    line_reader in(x.path.c_str(), "Cannot open file %s.", "Bad Cross Ref File: %s", "BENCH.xrf");
    std::string_view line, fields[7];
    size_t good = 0;
    while (in.next(&line))
      good += tokenize(line, 5, fields);
    benchmark::DoNotOptimize(good);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * x.size));
}
BENCHMARK(split_lines)->Unit(benchmark::kMillisecond);

// What handing a job to the lookup team costs: jobs of 20 slices of a few microseconds
// each, as a big piece's lookups come, each after a pause of the calling thread (the
// merging of the piece's definitions), with the team woken at the pause's start or not.
// Args: threads in the team (0: the calling thread alone), the pause in microseconds,
// and whether the team is woken early. The time includes the pause.
void team_job(benchmark::State &state) {
  thread_team team(static_cast<unsigned>(state.range(0)));
  auto pause = std::chrono::microseconds(state.range(1));
  bool early = state.range(2) != 0;
  std::vector<uint64_t> sums(20);
  auto slice = [&](size_t i) {
    uint64_t x = i + 1;
    for (int k = 0; k < 4000; k++)
      x = x * 6364136223846793005ull + 1442695040888963407ull;
    sums[i] = x;
  };
  for (auto _ : state) {
    if (early)
      team.wake();
    for (auto until = std::chrono::steady_clock::now() + pause;
         std::chrono::steady_clock::now() < until;) {
    }
    team.run(sums.size(), slice);
    benchmark::DoNotOptimize(sums.data());
  }
}
BENCHMARK(team_job)
    ->Args({0, 100, 0})
    ->Args({3, 100, 0})
    ->Args({3, 100, 1})
    ->Args({3, 400, 0})
    ->Args({3, 400, 1})
    ->Unit(benchmark::kMicrosecond);

} // namespace
