// Symbol store costs at scale: adding, finding and sorting millions of names.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "store/store.h"

using namespace telvo;

static std::vector<std::string> make_names(size_t n) {
  std::vector<std::string> names;
  names.reserve(n);
  for (size_t i = 0; i < n; i++)
    names.push_back("SYM" + std::to_string(i * 2654435761u % 1000003) + "_" + std::to_string(i));
  return names;
}

static void add_and_find(benchmark::State &state) {
  auto names = make_names(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    store st;
    for (const auto &n : names)
      if (!srch_table(n, &st.publicsyms))
        add_table(st, n, &st.publicsyms);
    for (const auto &n : names)
      benchmark::DoNotOptimize(srch_table(n, &st.publicsyms));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(add_and_find)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

static void sort_by_name(benchmark::State &state) {
  auto names = make_names(static_cast<size_t>(state.range(0)));
  store st;
  for (const auto &n : names)
    add_table(st, n, &st.publicsyms);
  for (auto _ : state) {
    rec_list a = sort_table(&st.publicsyms, compnames);
    benchmark::DoNotOptimize(a.refs.get());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(sort_by_name)->Arg(1000000)->Unit(benchmark::kMillisecond);
