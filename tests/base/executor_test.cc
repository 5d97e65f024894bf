// The executor: every task runs once, whatever number of threads could be had; a failure
// in any of them ends the run as on one thread; and no thread it starts takes the
// interrupt signals from the run's thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <csignal>
#include <new>
#include <pthread.h>
#include <sched.h>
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

// Nothing is printed on the way: the run's end tells the failure, once.
TEST(parallel_for, out_of_memory_in_tasks_reaches_the_calling_thread_untold) {
  testing::internal::CaptureStdout();
  EXPECT_THROW(parallel_for(64, 8, [](size_t, unsigned) { throw std::bad_alloc(); }),
               std::bad_alloc);
  EXPECT_THROW(parallel_for(64, 8, [](size_t, unsigned) { out_of_memory(no_memory_message); }),
               fatal_exit);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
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
               std::bad_alloc);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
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

bool interrupts_blocked() {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, SIGINT) == 1 && sigismember(&now, SIGTERM) == 1 &&
         sigismember(&now, SIGHUP) == 1;
}

// A signal must reach the thread that knows the outputs to drop: every thread of the
// executor, of every kind, starts with the interrupt signals blocked.
TEST(executor, threads_start_with_the_interrupt_signals_blocked) {
  ASSERT_FALSE(interrupts_blocked()); // the test's own thread takes them
  std::atomic<int> seen{0}, blocked{0};
  auto look = [&] {
    seen++;
    if (interrupts_blocked())
      blocked++;
  };
  {
    lane l;
    ASSERT_TRUE(l.start(look));
  }
  {
    task_group g;
    for (int i = 0; i < 4; i++)
      ASSERT_TRUE(g.run(look));
    g.wait();
  }
  parallel_for(64, 8, [&](size_t, unsigned worker) {
    if (worker != 0) // worker 0 is the calling thread
      look();
  });
  EXPECT_EQ(seen.load(), blocked.load());
  EXPECT_GE(seen.load(), 5);
  EXPECT_FALSE(interrupts_blocked());
}

// The processors the process may use, not the machine's.
TEST(executor, threads_are_counted_from_the_affinity) {
  cpu_set_t set;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof set, &set));
  EXPECT_EQ(static_cast<unsigned>(CPU_COUNT(&set)), cpu_count());
  EXPECT_EQ(std::min(cpu_count(), 8u), worker_threads());
}

// A job's failure waits in its group and is raised by wait, on the calling thread, as
// it was thrown; the first one only.
TEST(task_group, failures_are_raised_by_wait) {
  {
    task_group g;
    ASSERT_TRUE(g.run([] { throw std::runtime_error("job"); }));
    ASSERT_TRUE(g.run([] { throw std::runtime_error("job"); }));
    EXPECT_THROW(g.wait(), std::runtime_error);
  }
  task_group g;
  ASSERT_TRUE(g.run([] { error("Cannot open:%s ", "A.xrf"); }));
  try {
    g.wait();
    ADD_FAILURE() << "no failure";
  } catch (const fatal_exit &e) {
    EXPECT_EQ("ERROR: Cannot open:A.xrf \n", e.message);
  }
}

// A failure kept on another thread carries its message to where it is raised.
TEST(failure, travels_with_its_message) {
  failure f;
  lane l;
  ASSERT_TRUE(l.start([&] {
    try {
      out_of_memory("FATAL ERROR: Out of memory.\n");
    } catch (...) {
      f.capture();
    }
  }));
  l.join();
  ASSERT_TRUE(f.failed());
  try {
    f.raise();
  } catch (const fatal_exit &e) {
    EXPECT_STREQ("FATAL ERROR: Out of memory.\n", e.memory_message);
  }
}

} // namespace
} // namespace telvo
