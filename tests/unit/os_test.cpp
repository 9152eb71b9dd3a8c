// The host's diagnostics in their forms, numeric look-ups, and failures
// carried as values to where they are written.
#include "os/os.h"

#include <arpa/inet.h>
#include <cerrno>
#include <net/if.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

TEST(Diagnostics, Forms) {
    // The name is a global that heads each diagnostic. The full path set here shows that it is
    // printed as given, not cut to its last component.
    program_name = "/usr/local/sbin/horal";
    // EXPECT_EXIT runs the statement in a child process, so errno is set inside it, right before
    // the call that reads it. The system's text is appended after the message as it stands, so a
    // message ending in a newline puts ": Connection refused" on a second line.
    EXPECT_EXIT(
        {
            errno = ECONNREFUSED;
            os_err(1, "Could not connect socket\n");
        },
        testing::ExitedWithCode(1),
        testing::StrEq("/usr/local/sbin/horal: Could not connect socket\n: Connection refused\n"));
    EXPECT_EXIT(
        {
            errno = ETIMEDOUT;
            os_err(1, "%s: rc = %u\n", "example.org", 2u);
        },
        testing::ExitedWithCode(1),
        testing::StrEq("/usr/local/sbin/horal: example.org: rc = 2\n: Connection timed out\n"));
    // os_errx adds no errno text, only the newline that this message lacks.
    EXPECT_EXIT(os_errx(1, "Too many bad or lost packets"), testing::ExitedWithCode(1),
                testing::StrEq("/usr/local/sbin/horal: Too many bad or lost packets\n"));
    // os_warnx returns instead of exiting, so it is checked in this process by capturing stderr
    // rather than with a death test.
    testing::internal::CaptureStderr();
    os_warnx("%s() failed", "select");
    EXPECT_EQ("/usr/local/sbin/horal: select() failed\n", testing::internal::GetCapturedStderr());
    program_name = "horal";
}

TEST(HostLookup, NumericAddresses) {
    // The scope column is compared only in the IPv6 branch. The index of "lo" is asked of the
    // system at run time, and an address without a zone must give 0.
    const struct { const char *host; int family; const char *text; unsigned scope; } cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1", 0},
        {"::1", AF_INET6, "::1", 0},
        {"2001:db8::1", AF_INET6, "2001:db8::1", 0},
        {"fe80::1%lo", AF_INET6, "fe80::1", if_nametoindex("lo")},
        {"::ffff:127.0.0.1", AF_INET, "127.0.0.1", 0},  // mapped: the IPv4 address
    };
    for (const auto &c : cases) {
        os_server server{};
        os_failure failure;
        // The service name is one that no services table should know, so the port checks below
        // pass only if the numeric 4123 is used in its place.
        ASSERT_TRUE(os_lookup_server(c.host, "no-such-service", "udp", 4123, 17, &server,
                                     &failure)) << c.host;
        ASSERT_EQ(1u, server.address.count) << c.host;
        const sockaddr_storage &a = server.address.item[0].addr;
        ASSERT_EQ(c.family, a.ss_family) << c.host;
        // Starting empty, the buffer makes a failed inet_ntop show up as a mismatch instead of a
        // read of unset bytes.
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

os_address numeric(const char *host, std::uint16_t port) {
    os_server server{};
    os_failure failure;
    // The helper returns a value, so it cannot use ASSERT_TRUE, which needs a void function. After
    // a failed look-up it records the failure and still goes on to item[0].
    EXPECT_TRUE(os_lookup_server(host, "no-such-service", "udp", 123, 17, &server, &failure))
        << host;
    // The port is given in network byte order and replaces the 123 of the look-up, so rows can
    // differ in port alone.
    os_address_set_port(&server.address.item[0], htons(port));
    return server.address.item[0];
}

// One vote per address rests on this: the same address and port is one,
// whatever else differs in how it was written.
TEST(HostAddress, EqualWhenAddressPortAndScopeAre) {
    // A mapped IPv4 address must equal its plain form, and "0:0::1" must equal "::1", since both
    // sides are compared after parsing. The last row differs only in scope: the index of "lo"
    // against 0.
    const struct { const char *a; std::uint16_t pa; const char *b; std::uint16_t pb; bool equal; } cases[] = {
        {"127.0.0.1", 123, "127.0.0.1", 123, true},
        {"127.0.0.1", 123, "::ffff:127.0.0.1", 123, true},
        {"127.0.0.1", 123, "127.0.0.1", 4123, false},
        {"127.0.0.1", 123, "127.0.0.2", 123, false},
        {"::1", 123, "0:0::1", 123, true},
        {"::1", 123, "127.0.0.1", 123, false},
        {"fe80::1%lo", 123, "fe80::1", 123, false},
    };
    for (const auto &c : cases) {
        os_address a = numeric(c.a, c.pa), b = numeric(c.b, c.pb);
        EXPECT_EQ(c.equal, os_address_equal(&a, &b)) << c.a << " " << c.b;
        // The comparison must also hold with its arguments swapped.
        EXPECT_EQ(c.equal, os_address_equal(&b, &a)) << c.b << " " << c.a;
    }
}

TEST(HostLookup, NoAddressOfEitherFamily) {
    program_name = "horal";
    os_server server{};
    os_failure failure;
    ASSERT_FALSE(os_lookup_server("::zz", "ntp", "udp", 123, 17, &server, &failure));
    EXPECT_STREQ("::zz", failure.subject);
    EXPECT_STREQ("rc = 1\n", failure.text.data());
    // A reason of 0 or more is an error number kept with the failure; its value is left open here,
    // which is why the exit text below is matched only up to where the system's words begin.
    EXPECT_GE(failure.reason, 0);
    EXPECT_EXIT(os_fail_exit(&failure), testing::ExitedWithCode(1),
                testing::StartsWith("horal: ::zz: rc = 1\n: "));
}

TEST(Failures, OneLineAboutASource) {
    program_name = "horal";
    os_failure failure;
    errno = EMFILE;
    // os_fail takes the reason from errno at this point and stores it, so the calls made before
    // os_fail_warn may change errno freely. When written, the newline ending the text is dropped
    // and the reason follows on the same line, unlike with os_err.
    os_fail(&failure, "Could not create socket\n");
    testing::internal::CaptureStderr();
    os_fail_warn(&failure, "b.test (127.0.0.2)");
    EXPECT_EQ("horal: b.test (127.0.0.2): Could not create socket: Too many open files\n",
              testing::internal::GetCapturedStderr());
    // The same failure is used again: os_failx must clear the stored EMFILE, or its text would
    // still follow this message.
    os_failx(&failure, "Too many bad or lost packets");
    testing::internal::CaptureStderr();
    os_fail_warn(&failure, "b.test (127.0.0.2)");
    EXPECT_EQ("horal: b.test (127.0.0.2): Too many bad or lost packets\n",
              testing::internal::GetCapturedStderr());
    EXPECT_EXIT(os_fail_exit(&failure), testing::ExitedWithCode(1),
                testing::StrEq("horal: Too many bad or lost packets\n"));
}

}  // namespace
