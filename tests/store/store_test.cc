#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "app/app.h"
#include "store/store.h"
#include "tests/support/support.h"

namespace telvo {
namespace {

using names = test::store_fixture;

TEST_F(names, copies_are_never_shared) {
  const char *a = makename(st, "LOOP1");
  const char *b = makename(st, "LOOP1");
  EXPECT_STREQ("LOOP1", a);
  EXPECT_NE(a, b);
  EXPECT_EQ(a + 6, b); // packed: the terminator is stored, nothing else
}

TEST_F(names, empty_name_takes_one_byte) {
  const char *a = makename(st, "X");
  const char *e = makename(st, "");
  const char *b = makename(st, "Y");
  EXPECT_EQ(a + 2, e);
  EXPECT_EQ('\0', *e);
  EXPECT_EQ(e + 1, b);
}

// The chunk edge: a name that fills a chunk exactly stays in it; one byte more opens a
// new chunk and the rest of the old one is never used again.
TEST_F(names, chunk_edges) {
  const char *first = makename(st, "A");
  std::string fill(name_chunk - 2 - 1, 'F'); // need = name_chunk - 2: one byte left over
  const char *f = makename(st, fill);
  EXPECT_EQ(first + 2, f);
  const char *x = makename(st, "XY"); // need 3 > 1 left: fresh chunk
  EXPECT_NE(f + fill.size() + 1, x);
  const char *y = makename(st, "Z");
  EXPECT_EQ(x + 3, y); // the new chunk goes on; the old chunk's last byte stays unused

  std::string exact(name_chunk - 1, 'E'); // need = name_chunk: opens and fills a chunk
  const char *e = makename(st, exact);
  const char *after = makename(st, "Q");
  EXPECT_EQ(exact, e);
  EXPECT_NE(e + name_chunk, after);
  EXPECT_STREQ("Q", after);
}

TEST_F(names, names_longer_than_a_chunk_are_kept_whole) {
  std::string big(3 * name_chunk + 17, 'L');
  const char *before = makename(st, "B");
  const char *b = makename(st, big);
  const char *after = makename(st, "C");
  EXPECT_EQ(big, b);
  EXPECT_EQ(before + 2, after); // the current chunk is not abandoned for it
}

// Whatever the size, what store_alloc gives can be written whole without touching its
// neighbours, early in a run (when the range's steps are still small) and late.
TEST_F(names, store_alloc_gives_whole_pieces_of_any_size) {
  for (size_t size : {size_t{1}, size_t{40000}, size_t{100000}, size_t{300000}, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    fresh();
    auto *small = static_cast<char *>(store_alloc(st, 16, 8));
    auto *big = static_cast<char *>(store_alloc(st, size, 8));
    std::memset(big, 'x', size);
    EXPECT_EQ(size, static_cast<size_t>(std::count(big, big + size, 'x')));
    auto *next = static_cast<char *>(store_alloc(st, 16, 8));
    std::memset(small, 's', 16);
    std::memset(next, 'n', 16);
    EXPECT_EQ(size, static_cast<size_t>(std::count(big, big + size, 'x')));
  }
  // Late in a big run, with the range's steps at their largest.
  fresh();
  for (int i = 0; i < 200000; i++)
    store_alloc(st, 64, 8);
  std::string name(300000, 'N');
  EXPECT_EQ(name, refname(st, name));
}

TEST_F(names, refname_interns) {
  const char *a = refname(st, "MAIN.ASM");
  std::string transient = "MAIN.ASM";
  EXPECT_EQ(a, refname(st, transient));
  const char *lower = refname(st, "main.asm");
  EXPECT_NE(a, lower);
  EXPECT_STREQ("main.asm", lower);
  EXPECT_EQ(lower, file_names(st)->name); // newest first
  EXPECT_EQ(a, file_names(st)->next->name);
}

TEST_F(names, refname_keeps_identity_across_growth) {
  std::vector<const char *> first;
  for (int i = 0; i < 3000; i++)
    first.push_back(refname(st, "F" + std::to_string(i) + ".ASM"));
  for (int i = 0; i < 3000; i++)
    EXPECT_EQ(first[i], refname(st, "F" + std::to_string(i) + ".ASM"));
  size_t n = 0;
  for (const fnode *f = file_names(st); f; f = f->next)
    n++;
  EXPECT_EQ(3000u, n);
}

// The range records live in is reserved once: a store that outgrows it, or whose
// system grants no reservation worth having, is out of memory like any other run, with
// the message and the status of one, never a crash.
TEST_F(names, a_range_used_up_or_refused_is_out_of_memory) {
  struct {
    const char *what;
    size_t range_max;
    size_t records; // made before the range is used up
  } rows[] = {{"refused", 0, 0},
              {"too small to keep", 100 * 1024, 0},
              {"used up", 1 << 20, 1000},
              // Big enough for the pager, with a last step cut short by the range's end:
              // the step made ahead stops there too, and the next one is refused.
              {"used up, pages had ahead", 20 << 20, 200000}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    fresh();
    st.range_max = r.range_max;
    for (size_t i = 0; i < r.records; i++)
      add_table(st, "R" + std::to_string(i), &st.publicsyms);
    testing::internal::CaptureStdout();
    int status = 0;
    try {
      for (size_t i = 0;; i++)
        add_table(st, "S" + std::to_string(i), &st.unknowns);
    } catch (const fatal_exit &e) {
      status = e.status;
      print_fatal(e);
    }
    EXPECT_EQ("FATAL ERROR: Out of memory. \n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(1, status);
    EXPECT_LE(st.range_used, st.range_size);
    EXPECT_LE(st.range_ahead, st.range_size);
    if (r.records) {
      EXPECT_NE(nullptr, srch_table("R0", &st.publicsyms)); // what was made stays whole
    }
  }
  fresh(); // a big name in a small range: no overflow on the way to the refusal
  st.range_max = 1 << 20;
  testing::internal::CaptureStdout();
  try {
    store_alloc(st, SIZE_MAX - 4, 8);
    ADD_FAILURE() << "made";
  } catch (const fatal_exit &e) {
    print_fatal(e);
  }
  EXPECT_EQ("FATAL ERROR: Out of memory. \n", testing::internal::GetCapturedStdout());
}

// Once a store is big, the pages a little past its last allocation are had by the
// store's own thread ahead of use: records stay zeroed when given and whole when written
// while it works, at most a few megabytes are had early, the pages had and not taken go
// back when it stops, and a store dropped at any point, right after the pager started
// included, stops it and gives everything back.
TEST_F(names, pages_are_had_ahead_of_a_big_store) {
  bool threads = std::thread::hardware_concurrency() > 1;
  constexpr size_t record = 40;
  constexpr size_t count = (size_t{40} << 20) / record; // across many steps, some of huge pages
  std::vector<char *> made;
  made.reserve(count);
  size_t most_ahead = 0;
  for (size_t i = 0; i < count; i++) {
    auto *r = static_cast<char *>(store_alloc(st, record, 4));
    ASSERT_EQ(0, r[0] | r[record - 1]) << i;
    std::memset(r, static_cast<int>(i % 251) + 1, record);
    made.push_back(r);
    if (st.range_paged > st.range_used)
      most_ahead = std::max(most_ahead, st.range_paged - st.range_used);
  }
  for (size_t i = 0; i < count; i += 997)
    ASSERT_EQ(std::string(record, static_cast<char>(i % 251 + 1)), std::string(made[i], record)) << i;
  if (threads) {
    EXPECT_NE(nullptr, st.paging);
    EXPECT_GT(most_ahead, 0u);
  }
  EXPECT_LE(most_ahead, size_t{8} << 20);
  EXPECT_LE(st.range_used, st.range_ready);
  // Stopped, the pager's pages that nothing took go back: what was given stays whole, the
  // last record included, and what the store gives after is zeroed as ever.
  stop_paging(st);
  EXPECT_EQ(std::string(record, static_cast<char>((count - 1) % 251 + 1)), std::string(made.back(), record));
  for (size_t i = 0; i < count; i += 997)
    ASSERT_EQ(std::string(record, static_cast<char>(i % 251 + 1)), std::string(made[i], record)) << i;
  for (int i = 0; i < 100000; i++) {
    auto *r = static_cast<char *>(store_alloc(st, record, 4));
    ASSERT_EQ(std::string(record, '\0'), std::string(r, record)) << i;
    r[0] = 'x';
  }

  // Dropped right after its first allocation, while the pager has its first pages.
  for (int i = 0; i < 20; i++) {
    fresh();
    auto *big = static_cast<char *>(store_alloc(st, 3 << 20, 8));
    big[0] = big[(3 << 20) - 1] = 'x';
    if (threads) {
      EXPECT_NE(nullptr, st.paging);
    }
  }
  fresh();
  EXPECT_EQ(nullptr, st.paging); // a small store never starts one
  store_alloc(st, 1 << 20, 8);
  EXPECT_EQ(nullptr, st.paging);
}

// A big table's next slot array is had ahead by the pager and taken when the table grows;
// every name is found after, and a block asked for that nothing takes goes with the pager.
TEST_F(names, a_big_table_takes_its_next_slots_had_ahead) {
  bool threads = std::thread::hardware_concurrency() > 1;
  store_alloc(st, 3 << 20, 8); // big enough for the pager
  constexpr int count = 420000; // past two growths of slot arrays of several megabytes
  for (int i = 0; i < count; i++)
    add_table(st, "N" + std::to_string(i), &st.publicsyms);
  for (int i = 0; i < count; i += 7)
    ASSERT_TRUE(is_named(srch_table("N" + std::to_string(i), &st.publicsyms), "N" + std::to_string(i)));
  EXPECT_EQ(nullptr, srch_table("N" + std::to_string(count), &st.publicsyms));
  if (threads) {
    EXPECT_EQ(2u, st.blocks_had_ahead);
  }
  store_block_ahead(st, size_t{16} << 20); // never taken
  stop_paging(st);
  EXPECT_EQ(nullptr, st.paging);
  void *b = store_block(st, size_t{16} << 20, true);
  EXPECT_EQ(0, static_cast<char *>(b)[(size_t{16} << 20) - 1]);
  add_table(st, "AFTER", &st.publicsyms);
  EXPECT_NE(nullptr, srch_table("AFTER", &st.publicsyms));
}

// Where the system limits the address space, the whole range is refused: a smaller one
// is reserved, leaving room for the rest of the run, and records are made as ever.
[[noreturn]] void make_records_within(size_t limit) {
  rlimit as{};
  as.rlim_cur = as.rlim_max = limit;
  setrlimit(RLIMIT_AS, &as);
  store small;
  for (int i = 0; i < 100000; i++)
    add_table(small, "R" + std::to_string(i), &small.publicsyms);
  bool ok = small.range_size >= (size_t{64} << 20) && small.range_size <= limit / 2 &&
            srch_table("R99999", &small.publicsyms);
  std::_Exit(ok ? 0 : 2);
}

TEST_F(names, a_refused_reservation_is_retried_smaller) {
  std::string status = test::read_file("/proc/self/status");
  size_t at = status.find("VmSize:");
  ASSERT_NE(std::string::npos, at);
  size_t vm = std::stoull(status.substr(at + 7)) * 1024;
  if (vm > (size_t{64} << 30))
    GTEST_SKIP() << "address space taken already (a sanitizer's shadow)";
  EXPECT_EXIT(make_records_within(vm + (size_t{1} << 30)), testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace telvo
