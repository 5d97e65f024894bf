#include <gtest/gtest.h>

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

TEST(fatal, out_of_memory_goes_to_stdout) {
  testing::internal::CaptureStdout();
  EXPECT_THROW(out_of_memory("FATAL ERROR: Out of memory. \n"), fatal_exit);
  EXPECT_EQ("FATAL ERROR: Out of memory. \n", testing::internal::GetCapturedStdout());
}

} // namespace
} // namespace telvo
