// Work shared out among threads: every task runs once, whatever number of threads could
// be had, and a failure in any of them ends the run as on one thread.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include "app/app.h"
#include "fuzz/fault_new.h"

namespace telvo {
namespace {

TEST(parallel_for, runs_every_task_once_with_a_worker_number_below_threads) {
  for (unsigned threads : {1u, 2u, 8u, 40u}) {
    SCOPED_TRACE(threads);
    std::vector<std::atomic<int>> ran(1000);
    std::atomic<bool> bad_worker{false};
    parallel_for(ran.size(), threads, [&](size_t i, unsigned worker) {
      ran[i]++;
      if (worker >= threads)
        bad_worker = true;
    });
    for (auto &r : ran)
      ASSERT_EQ(1, r.load());
    EXPECT_FALSE(bad_worker.load());
  }
}

// The memory for a worker is itself an allocation: one that fails leaves fewer workers,
// and still every task runs.
TEST(parallel_for, a_worker_that_cannot_start_leaves_its_share_to_the_others) {
  for (uint64_t n = 1; n <= 4; n++) {
    SCOPED_TRACE(n);
    std::atomic<int> sum{0};
    fuzz::new_fault.countdown = n;
    parallel_for(100, 4, [&](size_t i, unsigned) { sum += static_cast<int>(i); });
    fuzz::new_fault.countdown = 0;
    EXPECT_EQ(4950, sum.load());
  }
}

TEST(parallel_for, out_of_memory_in_tasks_is_told_once_on_the_calling_thread) {
  testing::internal::CaptureStdout();
  EXPECT_THROW(parallel_for(64, 8, [](size_t, unsigned) { throw std::bad_alloc(); }), fatal_exit);
  EXPECT_EQ("FATAL ERROR: Out of memory. \n", testing::internal::GetCapturedStdout());
  EXPECT_FALSE(quiet_out_of_memory); // the caller's setting is back
}

TEST(parallel_for, other_failures_reach_the_caller) {
  EXPECT_THROW(parallel_for(64, 8,
                            [](size_t i, unsigned) {
                              if (i == 40)
                                throw std::runtime_error("task");
                            }),
               std::runtime_error);
}

// Parts made anywhere are used in order, with no more on hand than there are slots.
TEST(in_order, uses_every_part_in_order_after_it_is_made) {
  for (unsigned threads : {1u, 2u, 8u}) {
    SCOPED_TRACE(threads);
    size_t slots = in_order_slots(threads);
    std::vector<size_t> in_slot(slots, SIZE_MAX), made(slots, SIZE_MAX);
    std::vector<size_t> used;
    in_order(
        threads,
        [&](size_t i, size_t slot) {
          if (i == 500)
            return false;
          EXPECT_TRUE(in_slot[slot] == SIZE_MAX || in_slot[slot] + slots == i);
          in_slot[slot] = i;
          return true;
        },
        [&](size_t i, size_t slot) { made[slot] = i * i; },
        [&](size_t i, size_t slot) {
          EXPECT_EQ(i, in_slot[slot]);
          EXPECT_EQ(i * i, made[slot]);
          used.push_back(i);
        });
    ASSERT_EQ(500u, used.size());
    for (size_t i = 0; i < used.size(); i++)
      ASSERT_EQ(i, used[i]);
  }
}

TEST(in_order, failures_end_the_run_with_the_workers_stopped) {
  auto prepare = [](size_t i, size_t) { return i < 200; };
  testing::internal::CaptureStdout();
  EXPECT_THROW(in_order(
                   8, prepare,
                   [](size_t i, size_t) {
                     if (i >= 20)
                       throw std::bad_alloc();
                   },
                   [](size_t, size_t) {}),
               fatal_exit);
  EXPECT_EQ("FATAL ERROR: Out of memory. \n", testing::internal::GetCapturedStdout());
  size_t used = 0;
  EXPECT_THROW(in_order(
                   8, prepare, [](size_t, size_t) {},
                   [&](size_t i, size_t) {
                     used++;
                     if (i == 30)
                       throw fatal_exit{1}; // a write error, say
                   }),
               fatal_exit);
  EXPECT_EQ(31u, used);
}

} // namespace
} // namespace telvo
