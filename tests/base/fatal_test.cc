#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "app/app.h"
#include "fuzz/fault_new.h"
#include "report/report.h"
#include "tests/support/support.h"

namespace telvo {
namespace {

// The message travels with the exception and is printed once, where the run ends.
TEST(fatal, error_prefixes_formats_and_unwinds) {
  testing::internal::CaptureStderr();
  try {
    error("Cannot open:%s ", "A.xrf");
    ADD_FAILURE() << "error returned";
  } catch (const fatal_exit &e) {
    EXPECT_EQ(1, e.status);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    testing::internal::CaptureStderr();
    print_fatal(e);
  }
  EXPECT_EQ("ERROR: Cannot open:A.xrf \n", testing::internal::GetCapturedStderr());
}

TEST(fatal, error_without_placeholder_ignores_its_argument) {
  EXPECT_EQ("ERROR: Bad command line\n",
            test::fatal_stderr([] { error("Bad command line", "ignored"); }));
}

// A name of any length shows as a readable prefix, cut before a UTF-8 character, not in it.
TEST(fatal, long_arguments_are_cut) {
  std::string n100(100, 'N');
  struct {
    std::string arg, shown;
  } rows[] = {
      {n100, n100},
      {n100 + "X", n100 + "..."},
      {std::string(300 * 1000, 'N'), n100 + "..."},
      {std::string(99, 'N') + "\xc3\xa9", std::string(99, 'N') + "..."},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.arg.size());
    EXPECT_EQ("ERROR: Name too long: " + r.shown + " \n",
              test::fatal_stderr([&] { error("Name too long: %s ", r.arg.c_str()); }));
  }
}

TEST(fatal, out_of_memory_goes_to_stdout) {
  testing::internal::CaptureStdout();
  try {
    out_of_memory("FATAL ERROR: Out of memory. \n");
  } catch (const fatal_exit &e) {
    print_fatal(e);
  }
  EXPECT_EQ("FATAL ERROR: Out of memory. \n", testing::internal::GetCapturedStdout());
}

std::vector<std::string> entries(const std::filesystem::path &dir) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Fails the 1st, 2nd, ... event of fault in a whole run until a run goes by without it.
// A run may get past the fault (a reading thread that cannot be had leaves its work to the
// others) and then writes the whole report. Otherwise it ends with status 1, what(result)
// checks its message, the earlier report is as it was with no other file beside it, and the
// next run in the process is whole again. Returns how many runs failed.
int fail_each(injected_fault &fault, const std::function<void(const test::run_result &)> &what,
              bool two_modules) {
  test::scratch_dir dir;
  dir.write("p.sym", "CODE 10\r\nMAIN 12\r\n");
  dir.write("a.xrf", "CODE S G A.ASM % % 1\r\nMAIN P G A.ASM CODE % 2\r\n"
                     "X V M A.ASM CODE MAIN 3\r\n%\r\nX 5 CODE MAIN A.ASM\r\n"
                     "MAIN 6 CODE % B.ASM\r\nY 7 CODE MAIN B.ASM\r\n");
  std::vector<std::string> args = {"-QU", "out", "=", "p", "a"};
  std::vector<std::string> files = {"a.xrf", "out.rpt", "p.sym"};
  if (two_modules) {
    dir.write("b.xrf", "%\nMAIN 8 CODE % C.ASM\nY 9 CODE MAIN B.ASM\nZ 9 DATA % C.ASM\n");
    args.push_back("b");
    files.insert(files.begin() + 1, "b.xrf");
  }
  setenv("SOURCE_DATE_EPOCH", "0", 1);
  test::run_result whole = test::run_telvo(dir.path, args);
  EXPECT_EQ(0, whole.status);
  std::string report = dir.read("out.rpt");
  std::filesystem::remove(dir.path / "out.rpt");
  int failed = 0;
  for (uint64_t n = 1; n < 1000; n++) {
    SCOPED_TRACE(n);
    dir.write("out.rpt", "an earlier report");
    test::run_result r = test::run_telvo(dir.path, args, "", &fault, n);
    if (!r.fired) {
      EXPECT_EQ(0, r.status);
      EXPECT_EQ(report, dir.read("out.rpt"));
      break;
    }
    if (r.status == 0) {
      EXPECT_EQ("", r.out + r.err);
      EXPECT_EQ(report, dir.read("out.rpt"));
      continue;
    }
    failed++;
    EXPECT_EQ(1, r.status);
    what(r);
    EXPECT_EQ(files, entries(dir.path));
    EXPECT_EQ("an earlier report", dir.read("out.rpt"));
    EXPECT_EQ(0, test::run_telvo(dir.path, args).status);
    EXPECT_EQ(report, dir.read("out.rpt"));
    std::filesystem::remove(dir.path / "out.rpt");
  }
  unsetenv("SOURCE_DATE_EPOCH");
  return failed;
}

// With one module, or with two, whose pieces are then on their way through the workers,
// the merge and the logging thread at once.
int fail_each(injected_fault &fault, const std::function<void(const test::run_result &)> &what) {
  int failed = 0;
  for (bool two : {false, true}) {
    SCOPED_TRACE(two ? "two modules" : "one module");
    failed += fail_each(fault, what, two);
  }
  return failed;
}

TEST(injected_fault, every_allocation_of_a_run_may_fail) {
  int failed = fail_each(alloc_fault, [](const test::run_result &r) {
    EXPECT_EQ(0u, r.out.rfind("FATAL ERROR: Out of memory.", 0)) << r.out;
  });
  EXPECT_GT(failed, 5); // the store, the readers and the sort all allocate
}

// Every operator new of a run, the store's own making included, ends the run through the
// new-handler's message; none may escape as an uncaught bad_alloc.
TEST(injected_fault, every_operator_new_of_a_run_may_fail) {
  int failed = fail_each(fuzz::new_fault, [](const test::run_result &r) {
    EXPECT_EQ("FATAL ERROR: Out of memory. \n", r.out);
  });
  EXPECT_GT(failed, 5);
}

TEST(injected_fault, every_write_of_the_report_may_fail) {
  int failed = fail_each(write_fault, [](const test::run_result &r) {
    EXPECT_EQ("ERROR: Cannot Write Report File, out.rpt\n", r.err);
  });
  EXPECT_GT(failed, 5); // each line, then the flush, the close and the rename
}

// A report big enough that the disk has begun writing its temporary file when a late
// write fails: the earlier report stays, and no temporary file is left beside it.
TEST(injected_fault, a_late_write_of_a_big_report_keeps_the_earlier_one) {
  test::scratch_dir dir;
  std::string defs = "CODE S G A.ASM % % 1\r\nMAIN P G A.ASM CODE % 2\r\n", refs = "%\r\n";
  for (int i = 0; i < 150000; i++) {
    std::string name = "VARIABLE_WITH_A_LONG_NAME_" + std::to_string(i);
    defs += name + " V M A.ASM CODE MAIN " + std::to_string(3 + i % 60000) + "\r\n";
    refs += name + " 5 CODE MAIN A.ASM\r\n";
  }
  dir.write("a.xrf", defs + refs);
  const std::vector<std::string> args = {"-QU", "-NS", "out", "=", "a"};
  ASSERT_EQ(0, test::run_telvo(dir.path, args).status);
  std::string report = dir.read("out.rpt");
  ASSERT_GT(report.size(), 2 * writeback_step);
  auto lines = static_cast<uint64_t>(std::count(report.begin(), report.end(), '\n'));
  dir.write("out.rpt", "an earlier report");
  test::run_result r = test::run_telvo(dir.path, args, "", &write_fault, lines * 3 / 4);
  EXPECT_TRUE(r.fired);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("ERROR: Cannot Write Report File, out.rpt\n", r.err);
  EXPECT_EQ(std::vector<std::string>({"a.xrf", "out.rpt"}), entries(dir.path));
  EXPECT_EQ("an earlier report", dir.read("out.rpt"));
}

} // namespace
} // namespace telvo
