#include <gtest/gtest.h>

#include <string>

#include "driver/driver.h"

namespace telvo {
namespace {

TEST(fatal, error_prefixes_formats_and_unwinds) {
  testing::internal::CaptureStderr();
  try {
    error("Cannot open:%s ", "A.xrf");
    ADD_FAILURE() << "error returned";
  } catch (const fatal_exit &e) {
    EXPECT_EQ(1, e.status);
  }
  EXPECT_EQ("ERROR: Cannot open:A.xrf \n", testing::internal::GetCapturedStderr());
}

TEST(fatal, error_without_placeholder_ignores_its_argument) {
  testing::internal::CaptureStderr();
  EXPECT_THROW(error("Bad command line", "ignored"), fatal_exit);
  EXPECT_EQ("ERROR: Bad command line\n", testing::internal::GetCapturedStderr());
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
    testing::internal::CaptureStderr();
    EXPECT_THROW(error("Name too long: %s ", r.arg.c_str()), fatal_exit);
    EXPECT_EQ("ERROR: Name too long: " + r.shown + " \n", testing::internal::GetCapturedStderr());
  }
}

TEST(fatal, out_of_memory_goes_to_stdout) {
  testing::internal::CaptureStdout();
  EXPECT_THROW(out_of_memory("FATAL ERROR: Out of memory. \n"), fatal_exit);
  EXPECT_EQ("FATAL ERROR: Out of memory. \n", testing::internal::GetCapturedStdout());
}

} // namespace
} // namespace telvo
