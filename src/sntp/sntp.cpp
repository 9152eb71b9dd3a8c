// sntp.cpp: the SNTP client: clock readings in NTP seconds, the 32.32 wire
// codec, and the sampling loop over UDP. Relies on the host's clock, look-ups
// and waits, and on the leap-second table when leap correction is on.
#include "sntp/sntp.h"

#include "ntpleaps/ntpleaps.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

int leap_correction_enabled = 0;

namespace {

constexpr std::uint16_t ntp_port_fallback = 123;
constexpr int udp_protocol_fallback = 17;
constexpr double sampling_window_s = 15.0;
constexpr int max_bad_attempts = 25;   // the 26th failure is fatal
constexpr int max_good_samples = 25;
constexpr double error_goal_s = 0.1;
constexpr double start_error_s = 3600.0;
constexpr std::int64_t reply_wait_ms = 600;
constexpr std::size_t receive_size = 69;  // one more than the largest accepted reply
constexpr std::size_t min_reply_size = 48;
constexpr std::size_t max_reply_size = 68;
constexpr double max_plausible_s = 3600.0;
// Attempts without a datagram from an address before the next one is asked.
constexpr int silent_attempts_per_address = 3;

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
    for (std::size_t i = 0; i < sent->count; i++)
        if (std::memcmp(originate, sent->stamp[i].data(), sent->stamp[i].size()) == 0)
            return true;
    return false;
}

// True when sock became readable within one wait of 0.6 s; a signal starts
// the wait again in full.
bool sntp_wait_readable(int sock) {
    int r;
    while ((r = host_wait(sock, POLLIN, reply_wait_ms)) < 0 && errno == EINTR) {
    }
    if (r < 0)
        host_warnx("select() failed");
    return r > 0;
}

// A datagram socket for the first address from *index on whose family the
// host can open; *index is moved to it. -1 when none can be had.
int sntp_open(const host_server *server, std::size_t *index) {
    for (; *index < server->count; ++*index) {
        int sock = socket(server->address[*index].addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC,
                          server->protocol);
        if (sock != -1)
            return sock;
        if (errno != EAFNOSUPPORT)
            return -1;
    }
    return -1;
}

}  // namespace

double ntp_seconds_from_host(std::uint64_t seconds_since_1970, std::int64_t usec,
                             double epoch_offset) {
    double t = epoch_offset + static_cast<double>(seconds_since_1970);
    return static_cast<double>(static_cast<long double>(t) +
                               static_cast<long double>(usec) * static_cast<long double>(1e-6));
}

double ntp_clock_now(double epoch_offset) {
    timeval tv{};
    host_clock_read(&tv);
    return ntp_seconds_from_host(leap_clock_seconds(tv.tv_sec, leap_correction_enabled),
                                 tv.tv_usec, epoch_offset);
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

void ntp_offset_to_timeval(double offset, timeval *new_time, timeval *adjustment) {
    ntp_offset_to_adjustment(offset, adjustment);
    errno = 0;
    timeval now{};
    host_clock_read(&now);
    new_time->tv_sec = adjustment->tv_sec + now.tv_sec;
    new_time->tv_usec = adjustment->tv_usec + now.tv_usec;
    if (new_time->tv_usec < 0) {
        new_time->tv_usec += 1000000;
        new_time->tv_sec -= 1;
    } else if (new_time->tv_usec > 999999) {
        new_time->tv_usec -= 1000000;
        new_time->tv_sec += 1;
    }
}

void ntp_request_init(ntp_record *rec) {
    *rec = ntp_record{};
    rec->version_number = 3;
    rec->mode = 3;
    double now = ntp_clock_now(ntp_epoch_offset);
    rec->transmit_timestamp = now;
    rec->arrival_time = now;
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
    long double acc = 0;
    for (unsigned char byte : in)
        acc = acc * 256 + byte;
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

void ntp_packet_decode(ntp_record *rec, std::span<const unsigned char, ntp_packet_size> in) {
    rec->arrival_time = ntp_clock_now(ntp_epoch_offset);
    rec->leap_indicator = static_cast<std::uint8_t>(in[0] >> 6);
    rec->version_number = static_cast<std::uint8_t>((in[0] >> 3) & 7);
    rec->mode = static_cast<std::uint8_t>(in[0] & 7);
    rec->stratum = in[1];
    rec->poll_interval = in[2];
    rec->precision = in[3];
    std::uint32_t dispersion = 0;
    for (std::size_t i = 8; i < 12; i++)
        dispersion = dispersion * 256 + in[i];
    rec->root_dispersion = dispersion * 0x1p-16;
    rec->reference_timestamp = ntp_timestamp_decode(in.subspan<16, 8>());
    rec->originate_timestamp = ntp_timestamp_decode(in.subspan<24, 8>());
    rec->receive_timestamp = ntp_timestamp_decode(in.subspan<32, 8>());
    rec->transmit_timestamp = ntp_timestamp_decode(in.subspan<40, 8>());
}

int sntp_send_packet(int sock, const host_address *server, std::span<const unsigned char> packet,
                     sntp_sent_stamps *sent) {
    ssize_t n = sendto(sock, packet.data(), packet.size(), 0,
                       reinterpret_cast<const sockaddr *>(&server->addr), server->len);
    if (n > 0) {
        if (sent->count < sent->stamp.size())
            std::memcpy(sent->stamp[sent->count++].data(), packet.data() + 40, 8);
        return 0;
    }
    std::perror("horal");
    host_warnx("Unable to send NTP packet to server");
    return 1;
}

int sntp_send_request(int sock, const host_address *server, const ntp_record *rec,
                      sntp_sent_stamps *sent) {
    std::array<unsigned char, ntp_packet_size> packet{};
    ntp_packet_encode(packet, rec);
    return sntp_send_packet(sock, server, packet, sent);
}

int sntp_judge_reply(ntp_record *rec, const unsigned char *in, std::size_t n,
                     const sntp_sent_stamps *sent, double *offset, double *error) {
    if (n < min_reply_size || n > max_reply_size) {
        host_warnx("Invalid NTP packet size, packet reject");
        return 1;
    }
    ntp_packet_decode(rec, std::span<const unsigned char, ntp_packet_size>(in, ntp_packet_size));
    if (rec->version_number < 1 || rec->version_number > 4) {
        host_warnx("Invalid NTP version, packet rejected");
        return 1;
    }
    if (rec->mode != 4) {
        host_warnx("Invalid NTP server mode, packet rejected");
        return 1;
    }
    double t1 = rec->originate_timestamp, t2 = rec->receive_timestamp;
    double t3 = rec->transmit_timestamp, t4 = rec->arrival_time;
    double r = rec->reference_timestamp, d = rec->root_dispersion;
    bool incomprehensible = r == 0.0 || t3 == 0.0 || t2 == 0.0 || r > t2 ||
                            t3 - t2 < 0.0 || t3 - t2 > max_plausible_s ||  // equal is plausible
                            t4 - t1 < 0.0 || t4 - t1 > max_plausible_s ||
                            d > max_plausible_s;
    if (incomprehensible) {
        host_warnx("Incomprehensible NTP packet rejected");
        return 1;
    }
    // Only an answer to one of our own requests may set the clock.
    if (!sntp_answers_request(in + 24, sent))
        return 1;
    *offset = ((t2 - t1) + (t3 - t4)) * 0.5;
    double delay = (t2 - t1) - (t3 - t4);
    *error = (t4 - t1) * 0.5 > delay ? (t4 - t1) * 0.5 : delay;
    return 0;
}

int sntp_receive_reply(int sock, const host_address *server, ntp_record *rec,
                       const sntp_sent_stamps *sent, double *offset, double *error,
                       bool *heard) {
    if (!sntp_wait_readable(sock))
        return 1;
    unsigned char buf[receive_size];
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n < 0) {
        host_warnx("Unable to receive NTP packet from server");
        return 1;
    }
    if (!host_same_address(&from, from_len, server))
        return 1;
    *heard = true;
    return sntp_judge_reply(rec, buf, static_cast<std::size_t>(n), sent, offset, error);
}

void sntp_sampling_start(sntp_sampling *s, const host_server *server) {
    *s = sntp_sampling{};
    s->server = server;
    s->sock = sntp_open(server, &s->index);
    if (s->sock == -1)
        host_err(1, "Could not create socket\n");
    s->deadline = ntp_clock_now(ntp_epoch_offset) + sampling_window_s;
    s->best_offset = 0.0;
    s->best_error = start_error_s;
}

void sntp_sampling_check_window(const sntp_sampling *s) {
    if (ntp_clock_now(ntp_epoch_offset) > s->deadline)
        host_errx(1, "Not enough valid responses received in time");
}

bool sntp_sampling_count(sntp_sampling *s, bool valid, double offset, double error,
                         double transmit, bool heard) {
    s->heard = s->heard || heard;
    s->silent = heard ? 0 : s->silent + 1;
    if (!valid) {
        if (++s->bad_count > max_bad_attempts)
            host_errx(1, "Too many bad or lost packets");
    } else {
        s->good_count++;
        double spread = s->good_count == 1 ? 0.0 : std::fabs(offset - s->best_offset);
        double tolerance = s->best_error + error;
        if (error < s->best_error) {  // on equals the earlier sample stays
            s->best_offset = offset;
            s->best_error = error;
            s->best_transmit = transmit;
        }
        if (spread > tolerance)
            host_errx(1, "Inconsistent times received from NTP server");
        if (s->best_error <= error_goal_s)
            return true;
    }
    return s->good_count >= max_good_samples;
}

bool sntp_sampling_next_address(sntp_sampling *s) {
    // An address that has sent anything back is asked to the end; one that
    // stays silent gives way to the next after a few attempts.
    if (s->heard || s->silent < silent_attempts_per_address || s->index + 1 >= s->server->count)
        return false;
    std::size_t next = s->index + 1;
    int next_sock = sntp_open(s->server, &next);
    if (next_sock == -1)
        return false;
    close(s->sock);
    s->sock = next_sock;
    s->index = next;
    s->silent = 0;
    return true;
}

int sntp_collect(const host_server *server, double *best_offset, double *best_error) {
    sntp_sampling s{};
    sntp_sampling_start(&s, server);
    ntp_record rec{};
    sntp_sent_stamps sent{};
    for (;;) {
        sntp_sampling_check_window(&s);
        const host_address *asked = &server->address[s.index];
        ntp_request_init(&rec);
        (void)sntp_send_request(s.sock, asked, &rec, &sent);  // a lost send still waits
        double offset = 0.0, error = 0.0;
        bool heard = false;
        int failed = sntp_receive_reply(s.sock, asked, &rec, &sent, &offset, &error, &heard);
        if (sntp_sampling_count(&s, failed == 0, offset, error, rec.transmit_timestamp, heard))
            break;
        if (sntp_sampling_next_address(&s))
            sent = sntp_sent_stamps{};
    }
    close(s.sock);
    *best_offset = s.best_offset;
    *best_error = s.best_error;
    return s.good_count;
}

void sntp_query(const char *host, timeval *new_time, timeval *adjustment, int leap_flag) {
    host_server server{};
    host_lookup_server(host, "ntp", "udp", ntp_port_fallback, udp_protocol_fallback, &server);
    leap_correction_enabled = leap_flag;
    if (leap_flag)
        (void)leap_table_prepare();  // without a table the readings stay uncorrected
    double best_offset = 0.0, best_error = 0.0;
    (void)sntp_collect(&server, &best_offset, &best_error);
    ntp_offset_to_timeval(best_offset, new_time, adjustment);
}
