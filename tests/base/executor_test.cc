// The executor: every task runs once, whatever number of threads could be had; a failure
// in any of them ends the run as on one thread; and no thread it starts takes the
// interrupt signals from the run's thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <csignal>
#include <memory>
#include <new>
#include <optional>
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

// Items read by several workers, each as a stream of parts, are taken in order, part
// after part, with the workers held back by a bound of a few parts' bytes; an item no
// worker claims is the taker's own.
struct test_part {
  size_t item, n, size;
  std::unique_ptr<test_part> next;
};

TEST(ordered_streams, takes_every_part_in_order_within_the_bound) {
  constexpr size_t items = 300;
  auto parts_of = [](size_t i) { return i % 7; }; // some items have none
  for (unsigned workers : {0u, 1u, 4u}) {
    SCOPED_TRACE(workers);
    ordered_streams<test_part> streams(items, 40);
    std::atomic<size_t> most_ahead{0};
    std::atomic<size_t> ahead{0};
    streams.start(workers, [&](ordered_streams<test_part>::worker &w) {
      for (size_t i; (i = streams.claim(w)) != streams.none;) {
        size_t n = parts_of(i);
        for (size_t k = 0; k < n || k == 0; k++) {
          if (k && !streams.go_on(w, i))
            return;
          auto p = std::make_unique<test_part>(test_part{i, k, n ? 10u : 0u, nullptr});
          size_t now = ahead += p->size;
          size_t was = most_ahead.load();
          while (now > was && !most_ahead.compare_exchange_weak(was, now)) {
          }
          streams.hand(i, std::move(p), k + 1 >= n);
        }
      }
    });
    size_t own = 0;
    for (size_t i = 0; i < items; i++) {
      bool yours = false;
      size_t k = 0;
      for (std::unique_ptr<test_part> p; (p = streams.take(i, &yours));) {
        ahead -= p->size;
        if (p->size) {
          ASSERT_EQ(i, p->item);
          ASSERT_EQ(k, p->n);
          k++;
        }
      }
      if (yours) {
        own++;
      } else {
        ASSERT_EQ(parts_of(i), k);
      }
    }
    if (workers == 0) {
      EXPECT_EQ(items, own);
    }
    // Held back, a worker hands at most the part it is making past the bound (and those
    // of the item being taken).
    EXPECT_LE(most_ahead.load(), 40u + 10u * (workers + 7));
  }
}

// Items used in order on the lane; a small one met by an idle lane comes back; a
// failure of use is raised by drain.
TEST(serial_lane, uses_items_in_order_and_raises_its_failure_at_drain) {
  std::vector<int> used, done;
  {
    serial_lane<int> lane({64, 4, 16, 2}, [&](int &v) { used.push_back(v); },
                          [&](int v) { done.push_back(v); });
    ASSERT_TRUE(lane.start());
    for (int i = 0; i < 200; i++)
      ASSERT_FALSE(lane.hand(i, 8).has_value());
    lane.drain();
  }
  ASSERT_EQ(200u, used.size());
  for (int i = 0; i < 200; i++)
    ASSERT_EQ(i, used[static_cast<size_t>(i)]);
  EXPECT_EQ(used, done);

  serial_lane<int> idle({64, 4, 16, 2}, [](int &) {}, [](int) {});
  ASSERT_TRUE(idle.start());
  std::optional<int> back = idle.hand(7, 1, false);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(7, *back);

  serial_lane<int> failing({64, 4, 16, 2},
                           [](int &v) {
                             if (v == 3)
                               throw std::runtime_error("use");
                           },
                           [](int) {});
  ASSERT_TRUE(failing.start());
  EXPECT_THROW(
      {
        for (int i = 0; i < 100; i++)
          failing.hand(i, 8);
        failing.drain();
      },
      std::runtime_error);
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
  EXPECT_EQ(std::min(cpu_count(), 8u), run_threads{}.workers());
  EXPECT_EQ(1u, run_threads{true}.workers());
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
