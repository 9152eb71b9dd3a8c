// The JSON report: strings escaped as RFC 8259 has them, whatever bytes a
// host name or a reason holds, and one line of one object per run.
#include "report/report.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

std::string json_string(const char *s) {
    char out[256];
    // The returned length leaves out the terminating NUL, so it equals strlen only when nothing
    // was cut. Each case must therefore fit in 256 bytes once escaped, where one input byte can
    // grow to six.
    std::size_t need = report_json_string(s, out, sizeof out);
    EXPECT_EQ(std::strlen(out), need) << s;
    return out;
}

TEST(JsonString, Escapes) {
    const struct { const char *in; const char *out; } cases[] = {
        {"", "\"\""},
        {"ntp.example", "\"ntp.example\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line\nend\t\x1f", "\"line\\u000aend\\u0009\\u001f\""},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x95\x90", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x95\x90\""},
        // Not UTF-8: a stray continuation byte, a cut sequence, an overlong
        // NUL, a surrogate, beyond U+10FFFF; each byte becomes U+FFFD.
        {"\x80", "\"\xEF\xBF\xBD\""},
        {"\xC3", "\"\xEF\xBF\xBD\""},
        {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xFF" "a", "\"\xEF\xBF\xBD" "a\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.out, json_string(c.in)) << c.in;
}

TEST(JsonString, CutToItsBufferButSaysWhatItNeeds) {
    char out[5];
    // Eight is two quotes, two plain letters and two escapes of two characters each. Five bytes
    // hold the first four of these and the NUL.
    EXPECT_EQ(8u, report_json_string("a\"b\\", out, sizeof out));
    EXPECT_STREQ("\"a\\\"", out);
    // With a size of 0 there is no room even for the NUL, yet the length needed, two quotes, is
    // still returned.
    EXPECT_EQ(2u, report_json_string("", out, 0));
}

// The report of a run as written to a pipe.
std::string written(const report_run &run) {
    int fds[2];
    EXPECT_EQ(0, pipe(fds));
    // Nothing reads the pipe until report_write has returned, so a report larger than the pipe's
    // buffer would block here for good.
    EXPECT_TRUE(report_write(fds[1], &run));
    // The write end must be closed before the loop: read returns 0 only once no writer is left,
    // and would otherwise wait forever.
    close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    return text;
}

os_address loopback(std::uint16_t port) {
    os_server server{};
    os_failure failure;
    EXPECT_TRUE(os_lookup_server("127.0.0.1", "no-such-service", "udp", port, 17, &server,
                                 &failure));
    return server.address.item[0];
}

// A run of server over protocol with nothing measured yet, whose sources
// are *outcome's (emptied).
report_run run_of(const char *server, const char *protocol, sources_outcome *outcome) {
    // Only the count is reset. The run keeps pointers to the outcome and to both strings, so these
    // must outlive it, and a second call on the same outcome empties the sources of an earlier
    // run.
    outcome->sources.count = 0;
    report_run run{};
    run.server = server;
    run.protocol = protocol;
    // NAN here and -1 for the stratum mark values not measured, which the report writes as null.
    run.offset = run.error = NAN;
    run.stratum = -1;
    run.action = "none";
    run.sources = outcome;
    return run;
}

// Shared by the tests below; each one starts with run_of, which empties it, so no source carries
// over from one test to the next.
sources_outcome outcome;

TEST(ReportWrite, OneSourceThatAgreed) {
    report_run run = run_of("a.test", "sntp", &outcome);
    source_report s{};
    s.host = "a.test";
    s.have_address = true;
    s.address = loopback(123);
    // Cutting would give 0.000001, rounding gives 0.000002. The run's offset below has the same
    // size with the other sign, so rounding is checked on both sides of zero.
    s.result.sample.offset = 0.0000017;  // rounded to the microsecond, not cut
    s.result.sample.error = 0.000250;
    s.result.root_distance = 0.0102504;
    s.result.sample.stratum = 2;
    s.status = source_status::agrees;
    outcome.sources.push(s);
    run.has_time = true;
    // The second member is microseconds, printed with leading zeros to six digits: 5 becomes
    // .000005.
    run.new_time = {1798156800, 5};  // 2026-12-25
    run.offset = -0.0000017;
    run.error = 0.000250;
    run.have_address = true;
    run.address = s.address;
    run.stratum = 2;
    run.action = "stepped";
    // Neither the run nor its source has a "reason" key here, since no reason was set and the
    // source did not fail.
    EXPECT_EQ("{\"time\":\"2026-12-25T00:00:00.000005Z\",\"offset\":-0.000002,"
              "\"error_bound\":0.000250,\"protocol\":\"sntp\",\"server\":\"a.test\","
              "\"address\":\"127.0.0.1\",\"stratum\":2,\"leap_corrected\":false,"
              "\"action\":\"stepped\",\"sources\":[{\"host\":\"a.test\",\"address\":\"127.0.0.1\","
              "\"offset\":0.000002,\"error_bound\":0.000250,\"root_distance\":0.010250,"
              "\"stratum\":2,\"status\":\"agrees\"}]}\n",
              written(run));
}

TEST(ReportWrite, WholeSecondsAndFailures) {
    // The quote in the name must come out escaped in both places that show it, the run's server
    // and the source's host.
    report_run run = run_of("b\"test", "time", &outcome);
    source_report s{};
    s.host = "b\"test";
    s.status = source_status::failed;
    // os_fail reads errno, so it is set just before. In the report the message's newline is gone
    // and the system's text follows after a colon.
    errno = ECONNREFUSED;
    os_fail(&s.failure, "Could not connect socket\n");
    outcome.sources.push(s);
    run.whole_seconds = true;
    run.action = "failed";
    std::snprintf(run.reason.data(), run.reason.size(), "Operation not permitted");
    EXPECT_EQ("{\"time\":null,\"offset\":null,\"error_bound\":null,\"protocol\":\"time\","
              "\"server\":\"b\\\"test\",\"address\":null,\"stratum\":null,\"leap_corrected\":false,"
              "\"action\":\"failed\",\"reason\":\"Operation not permitted\",\"sources\":[{"
              "\"host\":\"b\\\"test\",\"address\":null,\"offset\":null,\"error_bound\":null,"
              "\"root_distance\":null,\"stratum\":null,\"status\":\"failed\","
              "\"reason\":\"Could not connect socket: Connection refused\"}]}\n",
              written(run));
}

TEST(ReportWrite, FalseWhenTheLineCannotBeWritten) {
    report_run run = run_of("c.test", "sntp", &outcome);
    // On Linux each write to /dev/full fails with ENOSPC, which gives a full disk without filling
    // one.
    int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Cleared so that the ENOSPC checked below can only come from report_write; it is checked
    // before close, which may change errno.
    errno = 0;
    EXPECT_FALSE(report_write(fd, &run));
    EXPECT_EQ(ENOSPC, errno);
    close(fd);
}

}  // namespace
