// The sampling loop and the receive path, in-process: a fake server on
// loopback answers each request as a table says, and the fake clock makes the
// transit time of each answer, so offsets and error bounds are exact.
#include "fake_clock.h"
#include "fake_server.h"
#include "os/os.h"
#include "sntp/sntp.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// What one sampling loop ended with, and what it wrote meanwhile.
struct collected {
    bool ok;
    sntp_result result;
    os_failure failure;
    // All that reached stderr during the loop, so an empty string means that it ran without a
    // warning.
    std::string warnings;
};

// Runs the sampling loop of a plain source over server's addresses (with
// the extension runs' rules when burst).
collected collect(const os_server &server, bool burst = false) {
    static sntp_source src;
    sntp_source_init(&src, "test", &sntp_plain, nullptr, nullptr, nullptr, 0, burst);
    sntp_source_set_server(&src, &server);
    sntp_source_begun(&src, true);
    collected c{};
    testing::internal::CaptureStderr();
    c.ok = sntp_source_query(&src, &c.result, &c.failure);
    c.warnings = testing::internal::GetCapturedStderr();
    return c;
}

// Answers from a table of samples (offset, error), the n-th request the
// n-th, the last repeating.
answer_fn table_answers(const std::vector<std::pair<double, double>> &samples) {
    return [samples](int n, const unsigned char *q) {
        auto [o, e] = samples[std::min<std::size_t>(n - 1, samples.size() - 1)];
        return std::vector<answer>{sample(q, o, e)};
    };
}

// Runs the loop against one fake server answering as answers says, with
// the clock moving on by step_us at each reading; *requests gets the count.
collected run_collect(const answer_fn &answers, std::int64_t step_us = 0, int *requests = nullptr,
                      bool burst = false) {
    fake_step_us = step_us;
    fake_server srv(answers);
    collected c = collect(srv.one_address(), burst);
    fake_step_us = 0;
    if (requests != nullptr)
        *requests = srv.requests;
    return c;
}

class Sampling : public testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // Microseconds of a quarter second: every clock reading is dyadic.
        fake_now = {1000000000, 250000};
        fake_step_us = 0;
        // The expected warnings below begin with this name and a colon.
        program_name = "horal";
    }
};

TEST_F(Sampling, StoppingAndBestSampleRules) {
    const struct {
        const char *name;
        std::vector<std::pair<double, double>> samples;  // (offset, error), the last repeats
        int count;
        double best_offset;
    } cases[] = {
        {"first sample within the goal", {{2.5, 0.0625}}, 1, 2.5},
        {"just over the goal goes on, just under stops", {{1.0, 0.109375}, {1.125, 0.09375}}, 2, 1.125},
        {"the smallest bound wins", {{1.0, 0.5}, {1.25, 0.25}, {1.125, 0.0625}}, 3, 1.125},
        {"equal bounds: the earlier stays, 25 samples end it", {{1.0, 0.25}, {1.25, 0.25}}, 25, 1.0},
        {"a spread equal to the tolerance is consistent", {{0.0, 0.25}, {0.5, 0.25}, {0.25, 0.0625}},
         3, 0.25},
        {"negative offsets", {{-3.5, 0.125}, {-3.5, 0.0625}}, 2, -3.5},
    };
    for (const auto &c : cases) {
        int requests = 0;
        collected got = run_collect(table_answers(c.samples), 0, &requests);
        ASSERT_TRUE(got.ok) << c.name;
        EXPECT_EQ("", got.warnings) << c.name;
        EXPECT_EQ(c.count, got.result.samples) << c.name;
        EXPECT_EQ(c.count, requests) << c.name << ": one request a sample";
        EXPECT_EQ(c.best_offset, got.result.sample.offset) << c.name;
    }
}

TEST_F(Sampling, BurstRules) {
    const struct {
        const char *name;
        std::vector<std::pair<double, double>> samples;  // (offset, error = delay), the last repeats
        int count;
        double best_offset, jitter;
    } cases[] = {
        {"a first bound within 1 ms ends it", {{2.5, 0x1p-11}}, 1, 2.5, 0},
        {"four at most, the least delay kept",
         {{1.0, 0.25}, {1.125, 0.0625}, {1.0625, 0.125}, {1.09375, 0.125}}, 4, 1.125,
         // RMS of -0.125, -0.0625 and -0.03125: each interval holds 1.125.
         0.0826797284},
        {"a sample whose interval misses the result is no jitter",
         {{1.0, 0.0625}, {1.28125, 0.25}, {1.0, 0.125}}, 4, 1.0, 0},
        {"equal delays: the earliest", {{1.0, 0.125}, {1.125, 0.125}}, 4, 1.0, 0.125},
        {"a later bound within 1 ms ends it", {{1.0, 0.25}, {1.0, 0x1p-10}}, 2, 1.0, 0},
    };
    for (const auto &c : cases) {
        int requests = 0;
        collected got = run_collect(table_answers(c.samples), 0, &requests, true);
        ASSERT_TRUE(got.ok) << c.name << ": " << got.failure.text.data();
        EXPECT_EQ(c.count, got.result.samples) << c.name;
        EXPECT_EQ(c.count, requests) << c.name;
        EXPECT_NEAR(c.best_offset, got.result.sample.offset, 1e-6) << c.name;  // transits in whole microseconds
        EXPECT_NEAR(c.jitter, got.result.jitter, 1e-6) << c.name;
    }
}

TEST_F(Sampling, ABurstKeepsWhatItMeasured) {
    // One sample, then nothing: the window's end (a second a reading) or the
    // 26th lost reply gives that sample; the Part's rules fail without the goal.
    auto one_then_garbage = [](int n, const unsigned char *q) {
        return std::vector<answer>{n == 1 ? sample(q, 1.5, 0.25) : garbage()};
    };
    for (std::int64_t step_us : {std::int64_t{1000000}, std::int64_t{0}}) {
        collected got = run_collect(one_then_garbage, step_us, nullptr, true);
        ASSERT_TRUE(got.ok) << step_us << ": " << got.failure.text.data();
        EXPECT_EQ(1, got.result.samples) << step_us;
        got = run_collect(one_then_garbage, step_us, nullptr, false);
        EXPECT_FALSE(got.ok) << step_us;
    }
    // After the first sample (a round trip of 7.8 ms) a lost reply costs
    // 50 ms, not 0.6 s: 25 of them in about 1.3 s.
    auto start = std::chrono::steady_clock::now();
    collected got = run_collect(
        [](int n, const unsigned char *q) {
            return n == 1 ? std::vector<answer>{sample(q, 1.5, 0x1p-8)} : std::vector<answer>{};
        },
        0, nullptr, true);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(got.ok) << got.failure.text.data();
    EXPECT_GT(took, 25 * 0.05);
    EXPECT_LT(took, 3.0);
}

// Runs the loop against a server that answers garbage, then a good one.
collected collect_bad_then_good() {
    fake_server bad([](int, const unsigned char *) { return std::vector<answer>{garbage()}; });
    fake_server good([](int, const unsigned char *q) {
        return std::vector<answer>{sample(q, 1.0, 0.0625)};
    });
    os_server server = bad.one_address();
    server.address.item[1] = good.address;
    server.address.count = 2;
    return collect(server);
}

TEST_F(Sampling, FatalEnds) {
    const struct {
        const char *name;
        std::function<std::vector<answer>(int, const unsigned char *)> answers;
        std::int64_t step_us;
        const char *message;
    } cases[] = {
        {"spread just above the tolerance",
         [](int n, const unsigned char *q) {
             // The offsets differ by 0.5 plus 2^-20, about a microsecond more than the spread of
             // 0.5 that the table above accepts with the same bounds.
             return std::vector<answer>{n == 1 ? sample(q, 0.0, 0.25) : sample(q, 0.5 + 0x1p-20, 0.25)};
         },
         0, "Inconsistent times received from NTP server"},
        {"the 26th failure",
         [](int, const unsigned char *) { return std::vector<answer>{garbage()}; }, 0,
         nullptr},
        {"the window passes",
         [](int, const unsigned char *) { return std::vector<answer>{garbage()}; }, 1000000,
         nullptr},
    };
    for (const auto &c : cases) {
        std::string warnings, ending = c.message != nullptr ? c.message : "";
        // Without a message the case is one of garbage answers: each attempt writes one warning,
        // and the ending depends on whether the count of failures or the clock runs out first.
        if (c.message == nullptr) {
            std::string warning = "horal: Invalid NTP packet size, packet reject\n";
            // Two readings an attempt at 1 s each: 8 attempts fit the window.
            int count = c.step_us != 0 ? 8 : 26;
            for (int i = 0; i < count; i++)
                warnings += warning;
            ending = c.step_us != 0 ? "Not enough valid responses received in time"
                                    : "Too many bad or lost packets";
        }
        collected got = run_collect(c.answers, c.step_us);
        EXPECT_FALSE(got.ok) << c.name;
        EXPECT_EQ(warnings, got.warnings) << c.name;
        EXPECT_EQ(ending, got.failure.text.data()) << c.name;
        // These ends are the loop's own verdicts and not failed system calls, so the reason is -1
        // and not an errno value.
        EXPECT_EQ(-1, got.failure.reason) << c.name;
    }
}

TEST_F(Sampling, RepliesFromElsewhereAreDroppedSilently) {
    for (source from : {source::other_port, source::other_address}) {
        int requests = 0;
        collected got = run_collect(
            [from](int n, const unsigned char *q) {
                answer a = sample(q, 7.0, 0.0625);
                if (n == 1)
                    a.from = from;
                return std::vector<answer>{a};
            },
            0, &requests);
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(1, got.result.samples);
        EXPECT_EQ("", got.warnings);
        EXPECT_EQ(2, requests) << "the first reply counted";
        EXPECT_EQ(7.0, got.result.sample.offset);
    }
}

// Does nothing, but has to be installed: the default action of SIGALRM ends the process.
void on_alarm(int) {}

TEST_F(Sampling, SignalsRestartTheWait) {
    struct sigaction sa {};
    sa.sa_handler = on_alarm;  // no SA_RESTART: the wait sees EINTR
    sigaction(SIGALRM, &sa, nullptr);
    // First after 50 ms and then every 50 ms, so about five signals arrive during the 300 ms that
    // the reply takes.
    itimerval every_50ms{{0, 50000}, {0, 50000}};
    setitimer(ITIMER_REAL, &every_50ms, nullptr);
    int requests = 0;
    collected got = run_collect(
        [](int, const unsigned char *q) {
            answer a = sample(q, 1.0, 0.0625);
            a.delay_ms = 300;
            return std::vector<answer>{a};
        },
        0, &requests);
    // A zero value disarms the timer; otherwise the signals would go on into the following tests.
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ("", got.warnings);
    EXPECT_EQ(1, got.result.samples);
    // One request shows that an interrupted wait is resumed and not counted as a lost packet.
    EXPECT_EQ(1, requests);
}

TEST_F(Sampling, LateReplyToAnEarlierRequestCounts) {
    std::vector<unsigned char> first;
    collected got = run_collect([&first](int n, const unsigned char *q) {
        if (n == 1) {
            first.assign(q, q + 48);
            return std::vector<answer>{garbage()};
        }
        return std::vector<answer>{sample(first.data(), 4.0, 0.0625)};
    });
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(1, got.result.samples);
    EXPECT_EQ(4.0, got.result.sample.offset);
}

TEST_F(Sampling, SilentAddressGivesWayAfterThreeAttempts) {
    fake_server srv([](int, const unsigned char *q) { return std::vector<answer>{sample(q, 1.5, 0.0625)}; });
    os_server server = srv.one_address();
    // First an address where nothing listens: 127.0.0.3, the server's port.
    server.address.item[1] = srv.address;
    reinterpret_cast<sockaddr_in *>(&server.address.item[0].addr)->sin_addr.s_addr = htonl(0x7F000003);
    server.address.count = 2;
    collected got = collect(server);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(1, got.result.samples);
    EXPECT_EQ(1.5, got.result.sample.offset);
    EXPECT_TRUE(os_same_address(&got.result.address.addr, got.result.address.len, &srv.address))
        << "the address that answered";
    EXPECT_EQ(1, srv.requests);
}

// Garbage is still an answer, so the loop stays with that address until its failures run out. Had
// it moved on as it does from a silent one, the good server would have made this succeed.
TEST_F(Sampling, AddressThatAnswersBadlyIsKept) {
    collected got = collect_bad_then_good();
    EXPECT_FALSE(got.ok);
    EXPECT_STREQ("Too many bad or lost packets", got.failure.text.data());
}

TEST_F(Sampling, FailedSendWarnsAndStillWaits) {
    fake_server srv([](int, const unsigned char *q) { return std::vector<answer>{sample(q, 1.0, 0.0625)}; });
    os_server server = srv.one_address();
    os_server nowhere = server;
    // Two addresses, the first one an IPv4 socket cannot send to: each
    // request to it fails, and its attempt waits still; after three silent
    // ones the next address is asked.
    auto *v4 = reinterpret_cast<sockaddr_in *>(&nowhere.address.item[0].addr);
    v4->sin_port = 0;
    (void)nowhere.address.push(server.address.item[0]);
    auto started = std::chrono::steady_clock::now();
    collected got = collect(nowhere);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(got.ok) << got.failure.text.data();
    EXPECT_THAT(got.warnings,
                testing::MatchesRegex("(horal: [^\n]+\nhoral: Unable to send NTP packet to server\n){3}"));
    EXPECT_GE(waited, 3 * 0.6) << "each failed send still waits its reply's time";
    EXPECT_EQ(1, srv.requests);
}

}  // namespace
