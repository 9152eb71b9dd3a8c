// The entry's argument-count rule and the diagnostics' forms.
#include "horal/horal.h"
#include "host/host.h"

#include <arpa/inet.h>
#include <cerrno>
#include <net/if.h>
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

TEST(HostLookup, NumericAddresses) {
    const struct { const char *host; int family; const char *text; unsigned scope; } cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1", 0},
        {"::1", AF_INET6, "::1", 0},
        {"2001:db8::1", AF_INET6, "2001:db8::1", 0},
        {"fe80::1%lo", AF_INET6, "fe80::1", if_nametoindex("lo")},
        {"::ffff:127.0.0.1", AF_INET, "127.0.0.1", 0},  // mapped: the IPv4 address
    };
    for (const auto &c : cases) {
        host_server server{};
        host_failure failure;
        ASSERT_TRUE(host_lookup_server(c.host, "no-such-service", "udp", 4123, 17, &server,
                                       &failure)) << c.host;
        ASSERT_EQ(1u, server.address.count) << c.host;
        const sockaddr_storage &a = server.address.item[0].addr;
        ASSERT_EQ(c.family, a.ss_family) << c.host;
        char text[INET6_ADDRSTRLEN] = "";
        if (c.family == AF_INET) {
            const auto *v4 = reinterpret_cast<const sockaddr_in *>(&a);
            inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            EXPECT_EQ(htons(4123), v4->sin_port) << c.host;
        } else {
            const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&a);
            inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            EXPECT_EQ(htons(4123), v6->sin6_port) << c.host;
            EXPECT_EQ(c.scope, v6->sin6_scope_id) << c.host;
        }
        EXPECT_STREQ(c.text, text) << c.host;
    }
}

TEST(HostLookup, NoAddressOfEitherFamily) {
    program_name = "horal";
    host_server server{};
    host_failure failure;
    ASSERT_FALSE(host_lookup_server("::zz", "ntp", "udp", 123, 17, &server, &failure));
    EXPECT_STREQ("::zz", failure.subject);
    EXPECT_STREQ("rc = 1\n", failure.text.data());
    EXPECT_GE(failure.reason, 0);
    EXPECT_EXIT(host_fail_exit(&failure), testing::ExitedWithCode(1),
                testing::StartsWith("horal: ::zz: rc = 1\n: "));
}

TEST(Failures, OneLineAboutASource) {
    program_name = "horal";
    host_failure failure;
    errno = EMFILE;
    host_fail(&failure, "Could not create socket\n");
    testing::internal::CaptureStderr();
    host_fail_warn(&failure, "b.test (127.0.0.2)");
    EXPECT_EQ("horal: b.test (127.0.0.2): Could not create socket: Too many open files\n",
              testing::internal::GetCapturedStderr());
    host_failx(&failure, "Too many bad or lost packets");
    testing::internal::CaptureStderr();
    host_fail_warn(&failure, "b.test (127.0.0.2)");
    EXPECT_EQ("horal: b.test (127.0.0.2): Too many bad or lost packets\n",
              testing::internal::GetCapturedStderr());
    EXPECT_EXIT(host_fail_exit(&failure), testing::ExitedWithCode(1),
                testing::StrEq("horal: Too many bad or lost packets\n"));
}

}  // namespace
