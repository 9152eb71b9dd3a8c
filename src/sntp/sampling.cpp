// sampling.cpp: the SNTP engine's sampling rules for one source: the
// window, when a sample is the best, when the sampling ends or fails, and
// when a silent address gives way to the next. Pure arithmetic.
#include "sntp/sntp.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int max_bad_attempts = 25;  // the 26th failure is fatal
constexpr int max_good_samples = 25;
constexpr double error_goal_s = 0.1;
// A burst (the extension runs): a bound within this ends it at once, and
// it takes at most this many samples.
constexpr double burst_goal_s = 0.001;
constexpr int burst_samples = 4;
constexpr double start_error_s = 3600.0;
// Attempts without a datagram from an address before the next one is asked.
constexpr int silent_attempts_per_address = 3;

}  // namespace

void sntp_sampling_start(sntp_sampling *s, const os_server *server, std::size_t index,
                         bool monotonic, int leap_flag, double now, double window_s) {
    *s = sntp_sampling{};
    s->server = server;
    s->index = index;
    s->monotonic = monotonic;
    s->leap_flag = leap_flag;
    s->deadline = now + window_s;
    s->best.error = start_error_s;
    s->best.delay = start_error_s;
    s->least_round_trip = start_error_s;
}

sntp_count_result sntp_sampling_count(sntp_sampling *s, const sntp_attempt *a,
                                      bool *became_best, os_failure *f) {
    *became_best = false;
    s->heard = s->heard || a->heard;
    s->silent = a->heard ? 0 : s->silent + 1;
    if (!a->valid) {
        if (++s->bad_count > max_bad_attempts) {
            if (s->burst && s->good_count > 0)
                return sntp_count_result::done;  // what it measured stands
            os_failx(f, "Too many bad or lost packets");
            return sntp_count_result::failed;
        }
        return s->good_count >= max_good_samples ? sntp_count_result::done
                                                 : sntp_count_result::more;
    }
    const sntp_sample &got = a->sample;
    s->good_count++;
    (void)s->sample_offset.push(got.offset);
    (void)s->sample_error.push(got.error);
    s->least_round_trip = std::min(s->least_round_trip, got.round_trip);
    double spread = s->good_count == 1 ? 0.0 : std::fabs(got.offset - s->best.offset);
    double tolerance = s->best.error + got.error;
    // On equals the earlier sample stays.
    if (s->burst ? got.delay < s->best.delay : got.error < s->best.error) {
        s->best = got;
        s->best_sample = s->sample_offset.count - 1;
        s->best_index = s->index;
        *became_best = true;
    }
    if (spread > tolerance) {
        os_failx(f, "Inconsistent times received from NTP server");
        return sntp_count_result::failed;
    }
    if (s->burst)
        return got.error <= burst_goal_s || s->good_count >= burst_samples
                   ? sntp_count_result::done
                   : sntp_count_result::more;
    if (s->best.error <= error_goal_s || s->good_count >= max_good_samples)
        return sntp_count_result::done;
    return sntp_count_result::more;
}

bool sntp_sampling_may_move(const sntp_sampling *s) {
    // An address that has sent anything back is asked to the end; one that
    // stays silent gives way to the next after a few attempts.
    return !s->heard && s->silent >= silent_attempts_per_address &&
           s->index + 1 < s->server->address.count;
}
