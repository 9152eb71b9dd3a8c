// The entry's argument-count rule.
#include "horal/horal.h"

#include <gtest/gtest.h>

namespace {

// Calls the entry with a count of zero and a null argv[0]; it must return -1 and write nothing to
// either stream.
TEST(HoralMain, NoArgumentZero) {
    char *argv[] = {nullptr};
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, horal_main(0, argv));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

}  // namespace
