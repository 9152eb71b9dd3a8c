// The entry's argument-count rule and the diagnostics' forms.
#include "horal/horal.h"
#include "host/host.h"

#include <cerrno>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

TEST(HoralMain, NoArgumentZero) {
    char *argv[] = {nullptr};
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, horal_main(0, argv));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST(Diagnostics, Forms) {
    program_name = "/usr/local/sbin/horal";
    EXPECT_EXIT(
        {
            errno = ECONNREFUSED;
            host_err(1, "Could not connect socket\n");
        },
        testing::ExitedWithCode(1),
        testing::StrEq("/usr/local/sbin/horal: Could not connect socket\n: Connection refused\n"));
    EXPECT_EXIT(
        {
            errno = ETIMEDOUT;
            host_err(1, "%s: rc = %u\n", "example.org", 2u);
        },
        testing::ExitedWithCode(1),
        testing::StrEq("/usr/local/sbin/horal: example.org: rc = 2\n: Connection timed out\n"));
    EXPECT_EXIT(host_errx(1, "Too many bad or lost packets"), testing::ExitedWithCode(1),
                testing::StrEq("/usr/local/sbin/horal: Too many bad or lost packets\n"));
    testing::internal::CaptureStderr();
    host_warnx("%s() failed", "select");
    EXPECT_EQ("/usr/local/sbin/horal: select() failed\n", testing::internal::GetCapturedStderr());
    program_name = "horal";
}

}  // namespace
