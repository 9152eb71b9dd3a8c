// sntp.cpp: the SNTP engine: clock readings in NTP seconds, the 32.32 wire
// codec, the judging of replies, and the one sampling loop over UDP, which
// leaves sealing requests and opening replies to the source's envelope.
// Relies on the host's clock, look-ups and waits, and on the leap-second
// table when leap correction is on.
#include "sntp/sntp.h"

#include "ntpleaps/ntpleaps.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr double sampling_window_s = 15.0;
constexpr int max_bad_attempts = 25;   // the 26th failure is fatal
constexpr int max_good_samples = 25;
constexpr double error_goal_s = 0.1;
// A burst (the extension runs): a bound within this ends it at once, and
// it takes at most this many samples.
constexpr double burst_goal_s = 0.001;
constexpr int burst_samples = 4;
// The wait for a reply after a source's first sample: 4 times its
// shortest round trip, within these.
constexpr double burst_wait_factor = 4.0;
constexpr double burst_wait_least_s = 0.05;
// RFC 5905's MINDISP, the least delay a root distance counts, and PHI, the
// frequency tolerance the dispersion grows by.
constexpr double root_dist_least_delay_s = 0.01;
constexpr double frequency_tolerance = 15e-6;
// The resolution of horal's clock readings (gettimeofday: microseconds).
constexpr double reading_resolution_s = 1e-6;
constexpr double start_error_s = 3600.0;
constexpr std::int64_t reply_wait_ms = 600;
constexpr std::size_t min_reply_size = 48;
constexpr std::size_t max_reply_size = 68;
constexpr double max_plausible_s = 3600.0;
// Attempts without a datagram from an address before the next one is asked.
constexpr int silent_attempts_per_address = 3;
// After a kiss RATE the next request waits this long, after each further
// one twice the wait before.
constexpr double first_rate_wait_s = 2.0;
// Several sources: an exchange across which the wall clock and the
// monotonic clock disagree by more than this was stepped; and a step of
// up to this much is the noise of reading two clocks one after the other.
constexpr double stepped_exchange_s = 0.001;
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

// v as an int64, limited to its range (NaN gives 0): no conversion depends
// on where the value came from.
std::int64_t clamp_to_int64(long double v) {
    constexpr long double limit = 0x1p63L;
    if (std::isnan(v))
        return 0;
    if (v >= limit)
        return std::numeric_limits<std::int64_t>::max();
    if (v <= -limit)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// The byte that a working value f of the encoder gives, truncated, 0..255.
unsigned char clamp_to_byte(long double f) {
    if (!(f > 0.0L))
        return 0;
    if (f >= 255.0L)
        return 255;
    return static_cast<unsigned char>(f);
}

// True when the originate stamp at in answers one of the requests sent.
bool sntp_answers_request(const unsigned char *originate, const sntp_sent_stamps *sent) {
    return std::any_of(sent->items().begin(), sent->items().end(), [originate](const ntp_stamp &s) {
        return std::memcmp(originate, s.data(), s.size()) == 0;
    });
}

// A datagram socket for the first address from *index on whose family the
// host can open; *index is moved to it. -1 when none can be had.
int sntp_open(const host_server *server, std::size_t *index) {
    for (; *index < server->address.count; ++*index) {
        int sock = socket(server->address.item[*index].addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC,
                          server->protocol);
        if (sock != -1) {
            // The kernel's receive time of each datagram: a reply's arrival
            // is when it came, not when this thread was scheduled to read
            // it. Without it the reading after receipt stands.
            int on = 1;
            (void)setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
            return sock;
        }
        if (errno != EAFNOSUPPORT)
            return -1;
    }
    return -1;
}

// The kernel's receive time of a datagram, from the control messages of
// *msg, into *stamp; false when there is none.
bool sntp_kernel_stamp(msghdr *msg, timespec *stamp) {
    for (cmsghdr *c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
            c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            std::memcpy(stamp, CMSG_DATA(c), sizeof(timespec));
            return true;
        }
    }
    return false;
}

}  // namespace

double sntp_stamp_age(bool stamped, const timespec *stamp) {
    timespec now{};
    if (!stamped || clock_gettime(CLOCK_REALTIME, &now) != 0)
        return -1;
    double age = static_cast<double>(now.tv_sec - stamp->tv_sec) +
                 static_cast<double>(now.tv_nsec - stamp->tv_nsec) * 1e-9;
    return age >= 0 ? age : -1;
}

void sntp_arrival_from_stamp(ntp_record *rec, sntp_arrival *at) {
    // Between the request's transmit reading and the reading after receipt
    // on the clock horal reads; else (a clock faked, stepped or read
    // through an interposer) the readings stand.
    if (at->wall_age < 0 || rec->arrival_time - at->wall_age < rec->originate_timestamp)
        return;
    rec->arrival_time -= at->wall_age;
    if (at->mono_age > 0)
        at->mono -= at->mono_age;
}

double ntp_seconds_from_host(std::uint64_t seconds_since_1970, std::int64_t usec,
                             double epoch_offset) {
    double t = epoch_offset + static_cast<double>(seconds_since_1970);
    return static_cast<double>(static_cast<long double>(t) +
                               static_cast<long double>(usec) * static_cast<long double>(1e-6));
}

bool ntp_clock_now(double epoch_offset, int leap_flag, double *t, host_failure *f) {
    timeval tv{};
    if (!host_clock_read(&tv, f))
        return false;
    *t = ntp_seconds_from_host(leap_clock_seconds(tv.tv_sec, leap_flag), tv.tv_usec, epoch_offset);
    return true;
}

void ntp_offset_to_adjustment(double offset, timeval *adjustment) {
    std::int64_t w = clamp_to_int64(offset);
    if (static_cast<double>(w) > offset && w > std::numeric_limits<std::int64_t>::min())
        w -= 1;  // the floor, also for negative fractions
    long double usec =
        (static_cast<long double>(offset) - static_cast<long double>(w)) * 1000000.0L;
    adjustment->tv_sec = w;
    adjustment->tv_usec = static_cast<suseconds_t>(std::min<std::int64_t>(
        std::max<std::int64_t>(clamp_to_int64(usec), 0), 999999));
}

bool ntp_offset_to_timeval(double offset, timeval *new_time, timeval *adjustment,
                           host_failure *f) {
    ntp_offset_to_adjustment(offset, adjustment);
    errno = 0;  // a refused clock reads with its own reason, not a stale one
    timeval now{};
    if (!host_clock_read(&now, f))
        return false;
    new_time->tv_sec = adjustment->tv_sec + now.tv_sec;
    new_time->tv_usec = adjustment->tv_usec + now.tv_usec;
    if (new_time->tv_usec < 0) {
        new_time->tv_usec += 1000000;
        new_time->tv_sec -= 1;
    } else if (new_time->tv_usec > 999999) {
        new_time->tv_usec -= 1000000;
        new_time->tv_sec += 1;
    }
    return true;
}

bool ntp_request_init(ntp_record *rec, int leap_flag, host_failure *f) {
    *rec = ntp_record{};
    rec->version_number = 3;
    rec->mode = 3;
    double now = 0;
    if (!ntp_clock_now(ntp_epoch_offset, leap_flag, &now, f))
        return false;
    rec->transmit_timestamp = now;
    rec->arrival_time = now;
    return true;
}

ntp_stamp ntp_timestamp_encode(double value) {
    ntp_stamp out{};
    long double f = static_cast<long double>(value) * 0x1p-32L;
    if (f >= 1.0L && f < 2.0L)
        f -= 1.0L;  // era 1, 2036-02-07 to 2172: the wire holds the seconds of the era
    for (auto &byte : out) {
        f *= 256;
        // From 2^33 on the remainder stays at 1 or more: every byte is 255.
        byte = clamp_to_byte(f);
        f -= byte;
    }
    return out;
}

double ntp_timestamp_decode(std::span<const unsigned char, 8> in) {
    auto acc = static_cast<long double>(be_read(in));  // exact: 64 bits of significand
    // RFC 4330, section 3: with the top bit clear a stamp lies in era 1
    // (2036-2104), whatever the local clock says; zero stays zero, so the
    // plausibility tests still see it.
    if (acc != 0 && in[0] < 0x80)
        acc += 0x1p64L;
    return static_cast<double>(acc * 0x1p-32L);
}

void ntp_packet_encode(std::span<unsigned char, ntp_packet_size> out, const ntp_record *rec) {
    std::memset(out.data(), 0, out.size());
    out[0] = static_cast<unsigned char>((rec->leap_indicator << 6) | (rec->version_number << 3) |
                                        rec->mode);
    out[1] = rec->stratum;
    out[2] = rec->poll_interval;
    out[3] = rec->precision;
    const double stamps[] = {rec->originate_timestamp, rec->receive_timestamp,
                             rec->transmit_timestamp};
    for (std::size_t i = 0; i < 3; i++) {
        ntp_stamp s = ntp_timestamp_encode(stamps[i]);
        std::memcpy(out.data() + 24 + 8 * i, s.data(), s.size());
    }
}

bool ntp_packet_decode(ntp_record *rec, std::span<const unsigned char, ntp_packet_size> in,
                       int leap_flag, host_failure *f) {
    double arrival = 0;
    if (!ntp_clock_now(ntp_epoch_offset, leap_flag, &arrival, f))
        return false;
    ntp_packet_decode_at(rec, in, arrival);
    return true;
}

void ntp_packet_decode_at(ntp_record *rec, std::span<const unsigned char, ntp_packet_size> in,
                          double arrival_time) {
    rec->arrival_time = arrival_time;
    rec->leap_indicator = static_cast<std::uint8_t>(in[0] >> 6);
    rec->version_number = static_cast<std::uint8_t>((in[0] >> 3) & 7);
    rec->mode = static_cast<std::uint8_t>(in[0] & 7);
    rec->stratum = in[1];
    rec->poll_interval = in[2];
    rec->precision = in[3];
    rec->root_delay = be32_at(in, 4) * 0x1p-16;
    rec->root_dispersion = be32_at(in, 8) * 0x1p-16;
    rec->reference_id = be32_at(in, 12);
    rec->reference_timestamp = ntp_timestamp_decode(in.subspan<16, 8>());
    rec->originate_timestamp = ntp_timestamp_decode(in.subspan<24, 8>());
    rec->receive_timestamp = ntp_timestamp_decode(in.subspan<32, 8>());
    rec->transmit_timestamp = ntp_timestamp_decode(in.subspan<40, 8>());
}

bool sntp_send_packet(int sock, const host_address *server, std::span<const unsigned char> packet,
                      sntp_sent_stamps *sent) {
    ssize_t n = sendto(sock, packet.data(), packet.size(), 0,
                       reinterpret_cast<const sockaddr *>(&server->addr), server->len);
    if (n > 0) {
        ntp_stamp stamp{};
        std::memcpy(stamp.data(), packet.data() + 40, stamp.size());
        (void)sent->push(stamp);  // a 65th send answers nothing: at most 50 are made
        return true;
    }
    host_warn_errno("horal", "Unable to send NTP packet to server");
    return false;
}

int sntp_send_request(int sock, const host_address *server, const ntp_record *rec,
                      sntp_sent_stamps *sent) {
    std::array<unsigned char, ntp_packet_size> packet{};
    ntp_packet_encode(packet, rec);
    return sntp_send_packet(sock, server, packet, sent) ? 0 : 1;
}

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

sntp_reject sntp_judge_reply(ntp_record *rec, const unsigned char *in, std::size_t n,
                             const sntp_sent_stamps *sent, double arrival, double *offset,
                             double *error) {
    sntp_reject size = sntp_judge_size(n);
    if (size != sntp_reject::none)
        return size;
    ntp_packet_decode_at(rec, std::span<const unsigned char, ntp_packet_size>(in, ntp_packet_size),
                         arrival);
    return sntp_judge_record(rec, in + 24, sent, sntp_rules::plain, offset, error);
}

namespace {

// The clock the window of s is measured on.
bool sntp_sampling_now(const sntp_sampling *s, double *now, host_failure *f) {
    if (s->monotonic) {
        *now = host_monotonic_s();
        return true;
    }
    return ntp_clock_now(ntp_epoch_offset, s->leap_flag, now, f);
}

}  // namespace

bool sntp_sampling_start(sntp_sampling *s, const host_server *server, bool monotonic,
                         int leap_flag, host_failure *f) {
    *s = sntp_sampling{};
    s->server = server;
    s->monotonic = monotonic;
    s->leap_flag = leap_flag;
    s->sock = sntp_open(server, &s->index);
    if (s->sock == -1) {
        host_fail(f, "Could not create socket\n");
        return false;
    }
    double window_s = std::min(sampling_window_s, static_cast<double>(host_run_left_ms()) / 1000);
    double now = 0;
    if (!sntp_sampling_now(s, &now, f))
        return false;
    s->deadline = now + window_s;
    s->best_offset = 0.0;
    s->best_error = start_error_s;
    s->best_delay = start_error_s;
    s->least_round_trip = start_error_s;
    return true;
}

bool sntp_sampling_in_window(const sntp_sampling *s, bool *in_window, host_failure *f) {
    double now = 0;
    if (!sntp_sampling_now(s, &now, f))
        return false;
    *in_window = now <= s->deadline;
    return true;
}

sntp_count_result sntp_sampling_count(sntp_sampling *s, const sntp_attempt *a,
                                      bool *became_best, host_failure *f) {
    *became_best = false;
    s->heard = s->heard || a->heard;
    s->silent = a->heard ? 0 : s->silent + 1;
    if (!a->valid) {
        if (++s->bad_count > max_bad_attempts) {
            if (s->burst && s->good_count > 0)
                return sntp_count_result::done;  // what it measured stands
            host_failx(f, "Too many bad or lost packets");
            return sntp_count_result::failed;
        }
        return s->good_count >= max_good_samples ? sntp_count_result::done
                                                 : sntp_count_result::more;
    }
    s->good_count++;
    (void)s->sample_offset.push(a->offset);
    (void)s->sample_error.push(a->error);
    s->least_round_trip = std::min(s->least_round_trip, a->round_trip);
    double spread = s->good_count == 1 ? 0.0 : std::fabs(a->offset - s->best_offset);
    double tolerance = s->best_error + a->error;
    // On equals the earlier sample stays.
    if (s->burst ? a->delay < s->best_delay : a->error < s->best_error) {
        s->best_offset = a->offset;
        s->best_error = a->error;
        s->best_transmit = a->transmit;
        s->best_root_delay = a->root_delay;
        s->best_root_dispersion = a->root_dispersion;
        s->best_base_offset = a->base_offset;
        s->best_round_trip = a->round_trip;
        s->best_delay = a->delay;
        s->best_precision = a->precision;
        s->best_sample = s->sample_offset.count - 1;
        s->best_stratum = a->stratum;
        s->best_index = s->index;
        *became_best = true;
    }
    if (spread > tolerance) {
        host_failx(f, "Inconsistent times received from NTP server");
        return sntp_count_result::failed;
    }
    if (s->burst)
        return a->error <= burst_goal_s || s->good_count >= burst_samples ? sntp_count_result::done
                                                                         : sntp_count_result::more;
    if (s->best_error <= error_goal_s || s->good_count >= max_good_samples)
        return sntp_count_result::done;
    return sntp_count_result::more;
}

bool sntp_sampling_next_address(sntp_sampling *s) {
    // An address that has sent anything back is asked to the end; one that
    // stays silent gives way to the next after a few attempts.
    if (s->heard || s->silent < silent_attempts_per_address ||
        s->index + 1 >= s->server->address.count)
        return false;
    std::size_t next = s->index + 1;
    int next_sock = sntp_open(s->server, &next);
    if (next_sock == -1 && (errno == EMFILE || errno == ENFILE)) {
        // At the descriptor limit the current socket must make room.
        close(s->sock);
        s->sock = -1;
        next = s->index + 1;
        next_sock = sntp_open(s->server, &next);
        if (next_sock == -1) {
            next = s->index;
            next_sock = sntp_open(s->server, &next);  // stay where we were
            s->sock = next_sock;
            return false;
        }
    }
    if (next_sock == -1)
        return false;
    if (s->sock != -1)
        close(s->sock);
    s->sock = next_sock;
    s->index = next;
    s->silent = 0;
    return true;
}

void sntp_source_label(sntp_source *src, const host_address *a) {
    char address[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = "?";
    host_address_text(a, address, sizeof address);
    (void)std::snprintf(src->label.data(), src->label.size(), "%.255s (%s)", src->host, address);
}

void sntp_source_prepare_leaps(const sntp_source *src) {
    if (src->leap_flag)
        (void)leap_table_prepare();  // without a table the readings stay uncorrected
}

bool sntp_source_window_left(const sntp_source *src, double *left_s, host_failure *f) {
    double now = 0;
    if (!sntp_sampling_now(&src->sampling, &now, f))
        return false;
    *left_s = std::max(0.0, src->sampling.deadline - now);
    return true;
}

void sntp_source_window_failure(sntp_source *src, host_failure *f) {
    host_failx(f, "Not enough valid responses received in time");
    if (src->envelope->ended != nullptr)
        src->envelope->ended(src, sntp_ending::window, f);
}

bool sntp_source_move(sntp_source *src, const host_server *server, host_failure *f) {
    sntp_sampling *s = &src->sampling;
    const host_address &now = src->server.address.item[s->index];
    const host_address &then = server->address.item[0];
    if (then.len == now.len && host_same_address(&then.addr, then.len, &now))
        return true;
    close(s->sock);
    src->server = *server;
    s->index = 0;
    s->sock = sntp_open(&src->server, &s->index);
    if (s->sock == -1) {
        host_fail(f, "Could not create socket\n");
        return false;
    }
    src->stamps.count = 0;
    sntp_source_label(src, &src->server.address.item[s->index]);
    return true;
}

namespace {

void sntp_label_update(sntp_source *src) {
    if (src->server.address.count > src->sampling.index)
        sntp_source_label(src, &src->server.address.item[src->sampling.index]);
}

// One send of packet to the address asked; its stamp is kept with the
// monotonic clock of the moment (several sources).
bool sntp_send_at(sntp_source *src, const host_address *asked,
                  std::span<const unsigned char> packet, double mono) {
    std::size_t before = src->stamps.count;
    bool sent = sntp_send_packet(src->sampling.sock, asked, packet, &src->stamps);
    if (src->stamps.count > before)
        src->sent_mono[before] = mono;
    return sent;
}

// Several sources: carries the valid sample of *a, whose reply *rec came at
// the monotonic time arrival_mono, to the run's base. False when the wall
// clock was stepped across the exchange: then the attempt failed.
bool sntp_carry_sample(const sntp_source *src, const ntp_record *rec, double arrival_mono,
                       sntp_attempt *a) {
    ntp_stamp originate = ntp_timestamp_encode(rec->originate_timestamp);
    for (std::size_t i = 0; i < src->stamps.count; i++) {
        if (src->stamps.item[i] != originate)
            continue;
        double wall = rec->arrival_time - rec->originate_timestamp;
        double mono = arrival_mono - src->sent_mono[i];
        if (std::fabs(wall - mono) > stepped_exchange_s)
            return false;
        a->base_offset = a->offset + sntp_clock_step(rec->arrival_time, arrival_mono, src->base);
        return true;
    }
    return false;
}

// The figures of a reply judged valid (a->valid) in *a; with several sources
// the sample carried to the run's base, and its server's right to vote:
// false with *f when it has none.
bool sntp_take_sample(sntp_source *src, double arrival_mono, sntp_attempt *a, host_failure *f) {
    a->transmit = src->rec.transmit_timestamp;
    a->stratum = src->rec.stratum;
    a->root_delay = src->rec.root_delay;
    a->root_dispersion = src->rec.root_dispersion;
    a->round_trip = src->rec.arrival_time - src->rec.originate_timestamp;
    a->delay = a->round_trip - (src->rec.transmit_timestamp - src->rec.receive_timestamp);
    // The byte is a signed power of two.
    a->precision = src->rec.precision < 128 ? src->rec.precision : src->rec.precision - 256;
    if (!a->valid || src->base == nullptr)
        return true;
    a->valid = sntp_carry_sample(src, &src->rec, arrival_mono, a);
    // Whether its root distance lets it vote is judged on the source's
    // result: a later sample that queued at a slow server ends nothing.
    return !a->valid || sntp_header_may_vote(&src->rec, src->envelope->judge != nullptr, f);
}

// A reply (its header at buf) that the envelope opened: its rules for the
// header, then decoding and the sampling rules. False when the source ends
// (*f): the server refused service, may not vote, or the clock failed.
bool sntp_take_reply(sntp_source *src, const unsigned char *buf, sntp_arrival *at,
                     sntp_attempt *a, host_failure *f) {
    const sntp_envelope *env = src->envelope;
    std::span<const unsigned char, ntp_packet_size> header(buf, ntp_packet_size);
    if (env->judge != nullptr) {
        sntp_header_verdict v = env->judge(src, header);
        if (v.rule == sntp_header_rule::refuse) {
            host_failx(f, "%s", v.text.data());
            return false;
        }
        if (v.rule != sntp_header_rule::accept) {
            host_warnx("%s", v.text.data());
            a->slow_down = v.rule == sntp_header_rule::slow_down;
            return true;
        }
    }
    if (!env->arrival_first) {
        if (!ntp_clock_now(ntp_epoch_offset, src->leap_flag, &at->wall, f))
            return false;
        at->wall_age = sntp_stamp_age(at->stamped, &at->stamp);
    }
    ntp_packet_decode_at(&src->rec, header, at->wall);
    sntp_arrival_from_stamp(&src->rec, at);
    sntp_reject why = sntp_judge_record(&src->rec, buf + 24, &src->stamps, env->rules, &a->offset,
                                        &a->error);
    if (const char *text = sntp_reject_text(why))
        host_warnx("%s", text);
    a->valid = why == sntp_reject::none;
    return sntp_take_sample(src, at->mono, a, f);
}

// The wait of an attempt for its reply: 0.6 s; in a burst, once the source
// has a sample, 4 times its shortest round trip, at least 50 ms.
std::int64_t sntp_reply_wait_ms(const sntp_sampling *s) {
    if (!s->burst || s->good_count == 0)
        return reply_wait_ms;
    double ms = 1000 * std::clamp(burst_wait_factor * s->least_round_trip, burst_wait_least_s,
                                  static_cast<double>(reply_wait_ms) / 1000);
    auto whole = static_cast<std::int64_t>(ms);  // up to the next millisecond, without libm
    return static_cast<double>(whole) < ms ? whole + 1 : whole;
}

// One wait for a datagram, as the envelope waits: within the attempt's
// deadline, or (one datagram) the attempt's wait that a signal starts again
// in full.
host_wait_result sntp_wait(const sntp_source *src, std::int64_t deadline, std::int64_t wait_ms) {
    int sock = src->sampling.sock;
    host_wait_result w;
    if (src->envelope->one_datagram) {
        while ((w = host_wait(sock, POLLIN, wait_ms)) == host_wait_result::failed &&
               errno == EINTR) {
        }
        return w;
    }
    do {
        std::int64_t left = host_ms_left(deadline);
        if (left == 0)
            return host_wait_result::timed_out;
        w = host_wait(sock, POLLIN, left);
    } while (w == host_wait_result::failed && errno == EINTR);
    return w;
}

// The wait of one attempt for its reply (sntp_reply_wait_ms): a datagram from
// elsewhere or that is not ours ends it or is dropped, as the envelope
// says; a negative answer is noted (a->nak) and the wait goes on. False when
// the source ends (*f).
bool sntp_receive(sntp_source *src, sntp_attempt *a, host_failure *f) {
    const sntp_envelope *env = src->envelope;
    const host_address *asked = &src->server.address.item[src->sampling.index];
    std::int64_t wait_ms = sntp_reply_wait_ms(&src->sampling);
    std::int64_t deadline = host_deadline_ms(wait_ms);
    unsigned char buf[sntp_max_receive];
    std::size_t size = std::min(env->receive_size, sizeof buf);
    for (;;) {
        host_wait_result w = sntp_wait(src, deadline, wait_ms);
        if (w == host_wait_result::failed)
            host_warnx("select() failed");  // kept byte for byte: scripts and tests match it
        if (w != host_wait_result::ready)
            return true;
        sockaddr_storage from{};
        iovec data{buf, size};
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &data;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(src->sampling.sock, &msg, 0);
        if (n < 0) {
            host_warnx("Unable to receive NTP packet from server");
            return true;
        }
        sntp_arrival at{};
        at.stamped = sntp_kernel_stamp(&msg, &at.stamp);
        // The arrival, before the opening where the envelope decrypts: its
        // time is not in the offset.
        if (env->arrival_first) {
            if (!ntp_clock_now(ntp_epoch_offset, src->leap_flag, &at.wall, f))
                return false;
            at.wall_age = sntp_stamp_age(at.stamped, &at.stamp);
        }
        if (src->base != nullptr) {
            at.mono = host_monotonic_s();
            at.mono_age = sntp_stamp_age(at.stamped, &at.stamp);
        }
        if (!host_same_address(&from, msg.msg_namelen, asked)) {
            if (env->one_datagram)
                return true;
            continue;
        }
        a->heard = true;
        sntp_reject why = sntp_reject::none;
        switch (env->open(src, std::span(buf, static_cast<std::size_t>(n)), &why)) {
        case sntp_opened::not_ours:
            continue;
        case sntp_opened::nak:
            a->nak = true;  // it cannot be a reply: a genuine one may follow
            continue;
        case sntp_opened::rejected:
            if (const char *text = sntp_reject_text(why))
                host_warnx("%s", text);
            return true;
        case sntp_opened::reply:
            a->nak = false;
            return sntp_take_reply(src, buf, &at, a, f);
        }
    }
}

// One attempt: what the envelope needs first, a request stamped with the
// clock and sealed by the envelope, the wait for its reply.
bool sntp_attempt_once(sntp_source *src, sntp_attempt *a, host_failure *f) {
    const sntp_envelope *env = src->envelope;
    if (env->prepare != nullptr && !env->prepare(src, f))
        return false;
    const host_address *asked = &src->server.address.item[src->sampling.index];
    if (!ntp_request_init(&src->rec, src->leap_flag, f))
        return false;
    double sent_mono = src->base != nullptr ? host_monotonic_s() : 0;
    src->rec.version_number = env->version;
    std::array<unsigned char, ntp_packet_size> header{};
    ntp_packet_encode(header, &src->rec);
    std::size_t len = 0;
    if (!env->seal(src, header, src->request, &len, f))
        return false;
    // A lost send still waits.
    if (sntp_send_at(src, asked, std::span(src->request.data(), len), sent_mono) &&
        env->sent != nullptr)
        env->sent(src);
    if (!sntp_receive(src, a, f))
        return false;
    return !a->nak || env->after_nak == nullptr || env->after_nak(src, f);
}

// After a kiss RATE: the next request waits, twice as long after each
// further one. False with *f when it would begin after the window.
bool sntp_slow_down(sntp_source *src, host_failure *f) {
    src->rate_wait_s = src->rate_wait_s > 0 ? 2 * src->rate_wait_s : first_rate_wait_s;
    double now = 0;
    if (!sntp_sampling_now(&src->sampling, &now, f))
        return false;
    src->next_request_at = now + src->rate_wait_s;
    if (src->next_request_at <= src->sampling.deadline)
        return true;
    host_failx(f, "the server asked to slow down (RATE)");
    if (src->envelope->ended != nullptr)
        src->envelope->ended(src, sntp_ending::slow_down, f);
    return false;
}

// The wait before the next request after a RATE, if one is due.
bool sntp_wait_turn(sntp_source *src, host_failure *f) {
    double now = 0;
    if (!sntp_sampling_now(&src->sampling, &now, f))
        return false;
    double wait_s = src->next_request_at - now;
    src->next_request_at = 0;
    if (wait_s > 0)
        (void)host_wait(-1, POLLIN, static_cast<std::int64_t>(wait_s * 1000) + 1);
    return true;
}

// The attempts of one source until its sampling ends.
bool sntp_sampling_loop(sntp_source *src, host_failure *f) {
    sntp_sampling *s = &src->sampling;
    const sntp_envelope *env = src->envelope;
    for (;;) {
        // Several sources: the others decided the run, or its bound came.
        // In a burst a source that has a valid sample gives its best,
        // however it ends.
        bool keeps = s->burst && s->good_count > 0;
        if (host_stopped()) {
            if (keeps)
                return true;
            host_failx(f, "not needed: the others agreed first");
            return false;
        }
        bool in_window = false;
        if (!sntp_sampling_in_window(s, &in_window, f))
            return false;
        if (!in_window) {
            if (keeps)
                return true;
            sntp_source_window_failure(src, f);
            return false;
        }
        if (src->next_request_at > 0) {
            if (!sntp_wait_turn(src, f))
                return false;
            continue;  // the window and the stop again, after the wait
        }
        if (keeps && env->may_send != nullptr && !env->may_send(src))
            return true;
        sntp_attempt a{};
        if (!sntp_attempt_once(src, &a, f))
            return false;
        bool became_best = false;
        sntp_count_result counted = sntp_sampling_count(s, &a, &became_best, f);
        if (became_best && env->became_best != nullptr)
            env->became_best(src);
        if (counted == sntp_count_result::failed) {
            if (!a.valid && env->ended != nullptr)
                env->ended(src, sntp_ending::too_many, f);
            return false;
        }
        if (a.slow_down && !sntp_slow_down(src, f))
            return false;
        if (counted == sntp_count_result::done)
            return true;
        if (env->moves && sntp_sampling_next_address(s)) {
            src->stamps.count = 0;
            sntp_label_update(src);
        }
    }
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

int sntp_receive_reply(int sock, const host_address *server, ntp_record *rec,
                       const sntp_sent_stamps *sent, double *offset, double *error,
                       bool *heard) {
    static sntp_source src;  // a plain source around the socket, for one wait
    sntp_source_init(&src, "", &sntp_plain, nullptr, nullptr, nullptr, 0);
    src.server.address.count = 0;
    (void)src.server.address.push(*server);
    src.sampling.sock = sock;
    src.stamps = *sent;
    sntp_attempt a{};
    host_failure f{};
    bool going_on = sntp_receive(&src, &a, &f);
    *rec = src.rec;
    *heard = a.heard;
    if (!going_on || !a.valid)
        return 1;
    *offset = a.offset;
    *error = a.error;
    return 0;
}

std::array<char, 5> sntp_kiss_code(std::uint32_t reference_id) {
    std::array<char, 5> code{};
    for (std::size_t i = 0; i < 4; i++) {
        auto c = static_cast<unsigned char>(reference_id >> (24 - 8 * i));
        code[i] = c >= 0x21 && c <= 0x7E ? static_cast<char>(c) : '?';
    }
    return code;
}

bool sntp_header_may_vote(const ntp_record *rec, bool judged_before, host_failure *f) {
    if (!judged_before) {
        if (rec->stratum == 0) {
            host_failx(f, "not synchronised (kiss code %s)", sntp_kiss_code(rec->reference_id).data());
            return false;
        }
        if (rec->leap_indicator == 3) {
            host_failx(f, "not synchronised (leap indicator 3)");
            return false;
        }
        if (rec->stratum >= 16) {
            host_failx(f, "not synchronised (stratum %u)", rec->stratum);
            return false;
        }
    }
    return true;
}

bool sntp_distance_may_vote(double root_distance, host_failure *f) {
    if (!(root_distance <= sntp_max_root_distance_s)) {
        char figure[64];
        root_distance_text(root_distance, figure, sizeof figure);
        host_failx(f, "not synchronised (root distance %s s)", figure);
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

void sntp_source_init(sntp_source *src, const char *host, const sntp_envelope *envelope,
                      void *sealer, const host_addresses *given, const sntp_base *base,
                      int leap_flag) {
    src->host = host;
    src->envelope = envelope;
    src->sealer = sealer;
    src->given = given;
    src->base = base;
    src->leap_flag = leap_flag;
    src->server.address.count = 0;
    src->sampling = sntp_sampling{};
    src->stamps.count = 0;
    src->rate_wait_s = 0;
    src->next_request_at = 0;
    src->burst = base != nullptr;  // several sources: the extension runs' rules
    (void)std::snprintf(src->label.data(), src->label.size(), "%.255s", host);
}

bool sntp_sample(sntp_source *src, sntp_result *out, host_failure *f) {
    if (!sntp_sampling_start(&src->sampling, &src->server, src->base != nullptr, src->leap_flag,
                             f))
        return false;
    src->sampling.burst = src->burst;
    src->stamps.count = 0;
    src->rate_wait_s = 0;
    src->next_request_at = 0;
    sntp_label_update(src);
    bool ended_well = sntp_sampling_loop(src, f);
    close(src->sampling.sock);
    if (!ended_well)
        return false;
    const sntp_sampling &s = src->sampling;
    out->offset = s.best_offset;
    out->error = s.best_error;
    out->jitter = sntp_jitter(s.sample_offset.items(), s.sample_error.items(), s.best_sample,
                              s.best_offset);
    out->root_distance =
        src->base == nullptr
            ? sntp_root_distance(s.best_error, s.best_root_delay, s.best_root_dispersion)
            : sntp_root_dist(s.best_root_delay, s.best_delay, s.best_root_dispersion,
                             s.best_precision, s.best_round_trip, out->jitter);
    out->base_offset = s.best_base_offset;
    out->transmit = s.best_transmit;
    out->round_trip = s.best_round_trip;
    out->stratum = s.best_stratum;
    out->address = src->server.address.item[s.best_index];
    out->samples = s.good_count;
    // Several sources: whether the server may vote, on the result.
    return src->base == nullptr || sntp_distance_may_vote(out->root_distance, f);
}

bool sntp_source_begin(sntp_source *src, host_failure *f) {
    return src->envelope->begin(src, f);
}

bool sntp_source_finish(sntp_source *src, sntp_result *out, host_failure *f) {
    const sntp_envelope *env = src->envelope;
    bool ok = sntp_sample(src, out, f) && (env->finish == nullptr || env->finish(src, out, f));
    if (env->end != nullptr)
        env->end(src);
    return ok;
}

bool sntp_source_query(sntp_source *src, sntp_result *out, host_failure *f) {
    return sntp_source_begin(src, f) && sntp_source_finish(src, out, f);
}
