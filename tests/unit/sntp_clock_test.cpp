// The clock in NTP seconds and the offset turned into the two results.
#include "fake_clock.h"
#include "os/os.h"
#include "ntpleaps/ntpleaps.h"
#include "sntp/sntp.h"
#include "tzif.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

// The clock in NTP seconds, with or without the leap seconds.
double clock_now(int leap_flag) {
    double t = -1;
    os_failure f{};
    EXPECT_TRUE(ntp_clock_now(ntp_epoch_offset, leap_flag, &t, &f));
    return t;
}

TEST(NtpClockNow, FixedClock) {
    const struct { timeval now; double want; } cases[] = {
        {{1000000000, 250000}, 3208988800.25},
        {{1000000000, 0}, 3208988800.0},
        {{0, 0}, 2208988800.0},
        {{2085978496, 0}, 4294967296.0},  // the end of NTP era 0
        {{-1, 0}, 2208988800.0 + 18446744073709551615.0},  // before 1970: near 2^64
    };
    for (const auto &c : cases) {
        fake_now = c.now;
        EXPECT_EQ(c.want, clock_now(0)) << c.now.tv_sec;
    }
    // The microseconds are added in long double and rounded once.
    EXPECT_EQ(ntp_seconds_from_host(0, 1, 0.0), 1e-6);
    EXPECT_EQ(ntp_seconds_from_host(1000000000, 999999, ntp_epoch_offset), 3208988800.999999);
}

TEST(NtpClockNow, LeapCorrection) {
    auto leaps = leap_times(22);  // all before 2001
    tzif_root_with(tzif_bytes({leaps}));
    ASSERT_EQ(0, leap_table_load());
    ASSERT_EQ(0, leap_table_prepare());
    fake_now = {1000000000, 250000};
    EXPECT_EQ(3208988778.25, clock_now(1));
    fake_now = {leaps[0], 0};  // the first leap second maps onto the second before it
    EXPECT_EQ(2208988800.0 + leaps[0] - 1, clock_now(1));
    EXPECT_EQ(2208988800.0 + leaps[0], clock_now(0));
}

TEST(NtpClockNow, RefusedClockIsTheSourcesFailure) {
    // The fake clock fails without touching errno: the reason is whatever
    // errno held, and ntp_offset_to_timeval clears it just before its reading.
    fake_clock_fails = 1;
    errno = ENOENT;
    double t = 0;
    os_failure f{};
    EXPECT_FALSE(ntp_clock_now(ntp_epoch_offset, 0, &t, &f));
    EXPECT_STREQ("Could not get local time of day", f.text.data());
    EXPECT_EQ(ENOENT, f.reason);
    timeval a{}, b{};
    errno = ENOENT;
    EXPECT_FALSE(ntp_offset_to_timeval(1.0, &a, &b, &f));
    EXPECT_EQ(0, f.reason);  // "Success"
    fake_clock_fails = 0;
}

TEST(NtpOffsetToTimeval, Adjustment) {
    const struct { double offset; std::int64_t sec, usec; } cases[] = {
        {0.5, 0, 500000},  {-0.5, -1, 500000}, {-0.25, -1, 750000},
        {-2.3, -3, 700000}, {-1.0, -1, 0},     {0.0, 0, 0},
        {1.7, 1, 699999},            // truncated in long double, not rounded
        {2.999999, 2, 999998},
        {1000.0, 1000, 0},
        {3000000000.5, 3000000000, 500000},   // past 32 bits
        {-4294967296.0, -4294967296, 0},
    };
    for (const auto &c : cases) {
        timeval adj;
        ntp_offset_to_adjustment(c.offset, &adj);
        EXPECT_EQ(c.sec, adj.tv_sec) << c.offset;
        EXPECT_EQ(c.usec, adj.tv_usec) << c.offset;
    }
}

TEST(NtpOffsetToTimeval, NewTimeWithCarries) {
    const struct { double offset; timeval now; std::int64_t sec, usec; } cases[] = {
        {0.5, {1000000000, 600000}, 1000000001, 100000},
        {0.5, {1000000000, 500000}, 1000000001, 0},       // exactly 1000000 us carries
        {-2.3, {1000000000, 0}, 999999997, 700000},
        {-0.5, {1000000000, 200000}, 999999999, 700000},
        {0.25, {1000000000, 250000}, 1000000000, 500000},
        {3000000000.0, {2147483647, 0}, 5147483647, 0},  // no 2038 wrap
    };
    for (const auto &c : cases) {
        fake_now = c.now;
        timeval new_time, adj;
        os_failure f{};
        ASSERT_TRUE(ntp_offset_to_timeval(c.offset, &new_time, &adj, &f));
        EXPECT_EQ(c.sec, new_time.tv_sec) << c.offset;
        EXPECT_EQ(c.usec, new_time.tv_usec) << c.offset;
    }
}

}  // namespace

// The kernel's receive stamp moves the arrival back, the monotonic arrival
// with it, only while it lies after the request's transmit reading.
TEST(SntpArrival, TheKernelsStampWithinTheExchange) {
    struct row {
        double wall_age, mono_age;  // -1: no stamp
        double arrival, mono;       // expected after
    };
    // Sent at 100.000, read after receipt at 100.010 (monotonic 5.010).
    const row rows[] = {
        {-1, -1, 100.010, 5.010},      // no stamp: the readings stand
        {0.004, 0.0041, 100.006, 5.0059},
        {0.010, 0.010, 100.000, 5.000},  // the stamp at the transmit reading itself
        {0.011, 0.011, 100.010, 5.010},  // before it: a clock that is not the kernel's
        {0.004, -1, 100.006, 5.010},     // alone: no monotonic clock
    };
    for (const row &r : rows) {
        ntp_record rec{};
        rec.originate_timestamp = 100.000;
        rec.arrival_time = 100.010;
        sntp_arrival at{};
        at.wall = 100.010;
        at.mono = 5.010;
        at.wall_age = r.wall_age;
        at.mono_age = r.mono_age;
        sntp_arrival_from_stamp(&rec, &at);
        EXPECT_NEAR(r.arrival, rec.arrival_time, 1e-9) << r.wall_age;
        EXPECT_NEAR(r.mono, at.mono, 1e-9) << r.wall_age;
    }
    timespec ahead{};
    (void)clock_gettime(CLOCK_REALTIME, &ahead);
    ahead.tv_sec += 10;
    EXPECT_EQ(-1, sntp_stamp_age(true, &ahead));
    EXPECT_EQ(-1, sntp_stamp_age(false, &ahead));
    ahead.tv_sec -= 20;
    EXPECT_NEAR(10, sntp_stamp_age(true, &ahead), 0.5);
}
