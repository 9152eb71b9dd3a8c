// One source's machine, fed made-up times and datagrams with no socket, no
// clock and no wait: how its sampling ends, by the window, by failures, by
// the run's stop, and with what it measured.
#include "feed.h"
#include "os/os.h"
#include "sntp/sntp.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A reply to the request src just sent: the server's clock offset ahead,
// the reply taking transit seconds each way.
std::vector<unsigned char> reply_to(const sntp_source *src, double offset, double transit) {
    ntp_record r{};
    r.leap_indicator = 0;
    r.version_number = 3;
    r.mode = 4;
    r.stratum = 2;
    double t1 = src->rec.transmit_timestamp;
    r.originate_timestamp = t1;
    r.receive_timestamp = t1 + transit + offset;
    r.transmit_timestamp = r.receive_timestamp;
    std::vector<unsigned char> p(ntp_packet_size);
    ntp_packet_encode(std::span<unsigned char, ntp_packet_size>(p.data(), ntp_packet_size), &r);
    // The reference timestamp, which a request leaves 0.
    ntp_stamp ref = ntp_timestamp_encode(r.receive_timestamp - 60);
    std::memcpy(p.data() + 16, ref.data(), ref.size());
    return p;
}

// What one attempt at now does: answered (offset, transit) or not at all.
struct attempt {
    double at;        // the window's clock when it begins
    bool answered;
    double offset;
    double transit;
};

struct ended {
    sntp_phase phase;
    int attempts;
    std::string failure;
    double offset;
};

// Drives the machine as the loop would: the attempts of plan, then its
// last again every step_s seconds, until the machine ends; with stop, the
// run no longer needs the source once one attempt was made.
ended drive(const std::vector<attempt> &plan, double step_s, bool burst, bool stop) {
    static sntp_source src;
    plain_started(&src, plan.front().at, burst);
    int made = 0;
    for (std::size_t i = 0; i < 100; i++) {  // a machine that never ended fails below
        attempt a = plan[std::min(i, plan.size() - 1)];
        if (i >= plan.size())
            a.at += step_s * static_cast<double>(i + 1 - plan.size());
        if (src.phase == sntp_phase::next)
            sntp_source_next(&src, a.at, stop && made > 0);
        if (src.phase == sntp_phase::done || src.phase == sntp_phase::failed)
            break;
        EXPECT_EQ(sntp_phase::send, src.phase);
        if (!sntp_source_request(&src, a.at, 0))
            break;
        sntp_source_sent(&src, true);
        made++;
        if (!a.answered) {
            sntp_source_expired(&src);
            continue;
        }
        std::vector<unsigned char> d = reply_to(&src, a.offset, a.transit);
        if (sntp_source_datagram(&src, d)) {
            sntp_arrival at{};
            at.wall = a.at + 2 * a.transit;
            sntp_source_reply(&src, d, &at);
        }
    }
    sntp_result r{};
    os_failure f{};
    bool ok = sntp_source_outcome(&src, &r, &f);
    return {src.phase, made, ok ? "" : f.text.data(), ok ? r.sample.offset : 0};
}

TEST(Machine, HowASamplingEnds) {
    const double t0 = 3900000000.0;
    const struct {
        const char *name;
        std::vector<attempt> plan;  // then its last again, step_s later each time
        double step_s;
        bool burst, stop;
        sntp_phase phase;
        int attempts;
        const char *failure;
        double offset;
    } cases[] = {
        {"a first bound within the goal", {{t0, true, 2.5, 0.03125}}, 0.6, false, false,
         sntp_phase::done, 1, "", 2.5},
        {"silence to the window's end", {{t0, false, 0, 0}}, 0.625, false, false,
         sntp_phase::failed, 25, "Not enough valid responses received in time", 0},
        {"silence in no time: the 26th failure", {{t0, false, 0, 0}}, 0, false, false,
         sntp_phase::failed, 26, "Too many bad or lost packets", 0},
        {"not needed once the run stops", {{t0, false, 0, 0}}, 0.6, false, true,
         sntp_phase::failed, 1, "not needed: the others agreed first", 0},
        {"a burst keeps its sample when the run stops", {{t0, true, 1.25, 0.25}}, 1, true, true,
         sntp_phase::done, 1, "", 1.25},
        {"a burst keeps its sample when the window ends",
         {{t0, true, 1.25, 0.25}, {t0 + 1, false, 0, 0}}, 1, true, false, sntp_phase::done, 16,
         "", 1.25},
        {"a burst: four samples, the least delay kept",
         {{t0, true, 1.0, 0.25}, {t0 + 1, true, 1.125, 0.0625}, {t0 + 2, true, 1.0625, 0.125}},
         1, true, false, sntp_phase::done, 4, "", 1.125},
    };
    for (const auto &c : cases) {
        ended e = drive(c.plan, c.step_s, c.burst, c.stop);
        EXPECT_EQ(c.phase, e.phase) << c.name;
        EXPECT_EQ(c.attempts, e.attempts) << c.name;
        EXPECT_EQ(std::string(c.failure), e.failure) << c.name;
        EXPECT_DOUBLE_EQ(c.offset, e.offset) << c.name;
    }
}

}  // namespace
