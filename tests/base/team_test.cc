// A team of threads kept for many short jobs: every slice of every job runs once, before
// the job returns, however many threads could be had.

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "app/app.h"
#include "fuzz/fault_new.h"

namespace telvo {
namespace {

// Many jobs in a row, big and small, some announced early: a job's slices all run, once,
// and none of them after the job has returned.
void run_jobs(thread_team &team) {
  std::vector<std::atomic<int>> ran(300);
  for (size_t job = 0; job < 2000; job++) {
    size_t n = job % 7 == 0 ? ran.size() : job % 5;
    if (job % 3 == 0)
      team.wake();
    for (auto &r : ran)
      r.store(0, std::memory_order_relaxed);
    team.run(n, [&](size_t i) { ran[i].fetch_add(1, std::memory_order_relaxed); });
    for (size_t i = 0; i < ran.size(); i++)
      ASSERT_EQ(i < n ? 1 : 0, ran[i].load()) << "job " << job << ", slice " << i;
  }
}

TEST(thread_team, runs_every_slice_of_every_job_once) {
  for (unsigned threads : {0u, 1u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    thread_team team(threads);
    run_jobs(team);
  }
}

// Each thread's start is an allocation: one that fails leaves fewer threads, or none,
// and says nothing.
TEST(thread_team, a_thread_that_cannot_start_leaves_its_share_to_the_others) {
  for (uint64_t n = 1; n <= 4; n++) {
    SCOPED_TRACE(n);
    testing::internal::CaptureStdout();
    {
      thread_team team(3);
      fuzz::new_fault.countdown = n;
      team.wake();
      fuzz::new_fault.countdown = 0;
      run_jobs(team);
    }
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
  }
}

} // namespace
} // namespace telvo
