// judge.cpp: the SNTP engine's rules for one reply and one result: the
// rejections and their warnings, the offset and bound of a valid reply, a
// server's right to vote, RFC 5905's root distance and the jitter. Pure.
#include "sntp/sntp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t min_reply_size = 48;
constexpr std::size_t max_reply_size = 68;
constexpr double max_plausible_s = 3600.0;
// RFC 5905's MINDISP, the least delay a root distance counts, and PHI, the
// frequency tolerance the dispersion grows by.
constexpr double root_dist_least_delay_s = 0.01;
constexpr double frequency_tolerance = 15e-6;
// The resolution of horal's clock readings (gettimeofday: microseconds).
constexpr double reading_resolution_s = 1e-6;
// A step of up to this much is the noise of reading two clocks one after
// the other.
constexpr double step_noise_s = 0.00005;

// The warnings of rejected replies, each kept byte for byte: scripts and
// tests match them.
struct reject_text {
    sntp_reject reason;
    const char *text;
};
constexpr reject_text reject_texts[] = {
    // "reject", not "rejected": as it always read.
    {sntp_reject::size, "Invalid NTP packet size, packet reject"},
    {sntp_reject::version, "Invalid NTP version, packet rejected"},
    {sntp_reject::mode, "Invalid NTP server mode, packet rejected"},
    // A zero or implausible timestamp, hold time, round trip or dispersion.
    {sntp_reject::incomprehensible, "Incomprehensible NTP packet rejected"},
};

// True when the originate stamp at in answers one of the requests sent.
bool sntp_answers_request(const unsigned char *originate, const sntp_sent_stamps *sent) {
    return std::any_of(sent->items().begin(), sent->items().end(), [originate](const ntp_stamp &s) {
        return std::memcmp(originate, s.data(), s.size()) == 0;
    });
}

// The figure of a root distance above the limit, in as few decimals as
// show that it is above: "1.6", or "1.5004".
void root_distance_text(double rd, char *out, std::size_t size) {
    for (int digits = 1; digits <= 6; digits++) {
        (void)std::snprintf(out, size, "%.*f", digits, rd);
        if (std::strtod(out, nullptr) > sntp_max_root_distance_s)
            return;
    }
}

}  // namespace

const char *sntp_reject_text(sntp_reject r) {
    for (const reject_text &t : reject_texts)
        if (t.reason == r)
            return t.text;
    return nullptr;  // none, and a reply that answers no request of ours: silent
}

sntp_reject sntp_judge_size(std::size_t n) {
    return n < min_reply_size || n > max_reply_size ? sntp_reject::size : sntp_reject::none;
}

sntp_reject sntp_judge_record(const ntp_record *rec, const unsigned char *originate,
                              const sntp_sent_stamps *sent, sntp_rules rules, double *offset,
                              double *error) {
    if (rec->version_number < 1 || rec->version_number > 4)
        return sntp_reject::version;
    if (rec->mode != 4)
        return sntp_reject::mode;
    double t1 = rec->originate_timestamp, t2 = rec->receive_timestamp;
    double t3 = rec->transmit_timestamp, t4 = rec->arrival_time;
    double r = rec->reference_timestamp, d = rec->root_dispersion;
    bool no_reference = r == 0.0 && rules == sntp_rules::plain;
    bool incomprehensible = no_reference || t3 == 0.0 || t2 == 0.0 || r > t2 ||
                            t3 - t2 < 0.0 || t3 - t2 > max_plausible_s ||  // equal is plausible
                            t4 - t1 < 0.0 || t4 - t1 > max_plausible_s ||
                            d > max_plausible_s;
    if (incomprehensible)
        return sntp_reject::incomprehensible;
    // Only an answer to one of our own requests may set the clock.
    if (!sntp_answers_request(originate, sent))
        return sntp_reject::unanswered;
    *offset = ((t2 - t1) + (t3 - t4)) * 0.5;
    double delay = (t2 - t1) - (t3 - t4);
    *error = (t4 - t1) * 0.5 > delay ? (t4 - t1) * 0.5 : delay;
    return sntp_reject::none;
}

std::array<char, 5> sntp_kiss_code(std::uint32_t reference_id) {
    std::array<char, 5> code{};
    for (std::size_t i = 0; i < 4; i++) {
        auto c = static_cast<unsigned char>(reference_id >> (24 - 8 * i));
        code[i] = c >= 0x21 && c <= 0x7E ? static_cast<char>(c) : '?';
    }
    return code;
}

bool sntp_header_may_vote(const ntp_record *rec, bool judged_before, os_failure *f) {
    if (!judged_before) {
        if (rec->stratum == 0) {
            os_failx(f, "not synchronised (kiss code %s)", sntp_kiss_code(rec->reference_id).data());
            return false;
        }
        if (rec->leap_indicator == 3) {
            os_failx(f, "not synchronised (leap indicator 3)");
            return false;
        }
        if (rec->stratum >= 16) {
            os_failx(f, "not synchronised (stratum %u)", rec->stratum);
            return false;
        }
    }
    return true;
}

bool sntp_distance_may_vote(double root_distance, os_failure *f) {
    if (!(root_distance <= sntp_max_root_distance_s)) {
        char figure[64];
        root_distance_text(root_distance, figure, sizeof figure);
        os_failx(f, "not synchronised (root distance %s s)", figure);
        return false;
    }
    return true;
}

double sntp_root_dist(double root_delay, double delay, double root_dispersion,
                      int precision, double round_trip, double jitter) {
    // 2^precision by halving or doubling: the program links no libm.
    double server_precision = 1.0;
    for (int p = precision; p < 0; p++)
        server_precision /= 2;
    for (int p = precision; p > 0; p--)
        server_precision *= 2;
    double dispersion = server_precision + reading_resolution_s + frequency_tolerance * round_trip;
    return std::max(root_dist_least_delay_s, root_delay + delay) / 2 + root_dispersion + dispersion +
           jitter;
}

double sntp_jitter(std::span<const double> offsets, std::span<const double> errors,
                   std::size_t best, double offset) {
    double sum = 0;
    int n = 0;
    for (std::size_t i = 0; i < offsets.size() && i < errors.size(); i++) {
        double d = offsets[i] - offset;
        if (i != best && std::fabs(d) <= errors[i]) {
            sum += d * d;
            n++;
        }
    }
    if (n == 0)
        return 0;
    double mean = sum / n;
    // The square root by Newton's steps from above: the program links no libm.
    double root = std::max(mean, 1.0);
    for (int step = 0; step < 200 && root > 0; step++) {
        double next = (root + mean / root) / 2;
        if (next >= root)
            break;
        root = next;
    }
    return root;
}

double sntp_clock_step(double wall, double mono, const sntp_base *base) {
    double step = (wall - base->wall) - (mono - base->mono);
    return std::fabs(step) <= step_noise_s ? 0.0 : step;
}
