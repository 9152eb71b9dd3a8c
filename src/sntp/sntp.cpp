// sntp.cpp: the SNTP client: clock readings in NTP seconds, the 32.32 wire
// codec, and the sampling loop over one UDP socket. Relies on gettimeofday,
// select and the leap-second table when leap correction is on.
#include "sntp/sntp.h"

#include "horal/horal.h"
#include "ntpleaps/ntpleaps.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

int leap_correction_enabled = 0;

namespace {

constexpr unsigned short ntp_port_fallback = 123;
constexpr int udp_protocol_fallback = 17;
constexpr double sampling_window_s = 15.0;
constexpr int max_bad_attempts = 25;   // the 26th failure is fatal
constexpr int max_good_samples = 25;
constexpr double error_goal_s = 0.1;
constexpr double start_error_s = 3600.0;
constexpr long reply_wait_us = 600000;
constexpr std::size_t receive_size = 69;  // one more than the largest accepted reply
constexpr std::size_t min_reply_size = 48;
constexpr std::size_t max_reply_size = 68;
constexpr double max_plausible_s = 3600.0;

// True when the originate stamp at in answers one of the requests sent.
bool sntp_answers_request(const unsigned char *originate, const sntp_sent_stamps *sent) {
    for (std::size_t i = 0; i < sent->count; i++)
        if (std::memcmp(originate, sent->stamp[i].data(), 8) == 0)
            return true;
    return false;
}

// 0 when the socket became readable within the wait; 1 otherwise.
int sntp_wait_readable(int sock) {
    // Sized for sock whatever its number: the fixed fd_set stops at FD_SETSIZE.
    std::size_t word = static_cast<std::size_t>(sock) / NFDBITS;
    fd_mask bit = fd_mask{1} << (static_cast<unsigned>(sock) % NFDBITS);
    auto *set = static_cast<fd_mask *>(std::calloc(word + 1, sizeof(fd_mask)));
    if (set == nullptr) {
        horal_warnx("calloc() failed");
        return 1;
    }
    int ready;
    for (;;) {
        set[word] |= bit;
        timeval timeout{0, reply_wait_us};  // a full wait again after a signal
        ready = select(sock + 1, reinterpret_cast<fd_set *>(set), nullptr, nullptr, &timeout);
        if (ready >= 0 || errno != EINTR)
            break;
    }
    if (ready < 0)
        horal_warnx("select() failed");
    bool readable = ready > 0 && (set[word] & bit) != 0;
    std::free(set);
    return readable ? 0 : 1;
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
    if (gettimeofday(&tv, nullptr) != 0)
        horal_err(1, "Could not get local time of day");
    tai64_label label = tai64_from_seconds(tv.tv_sec);
    if (leap_correction_enabled)
        (void)leap_label_to_utc(&label);
    // A clock before 1970 gives a count near 2^64, as the label arithmetic has it.
    return ntp_seconds_from_host(tai64_value(label) - tai64_unix_base, tv.tv_usec, epoch_offset);
}

void ntp_offset_to_adjustment(double offset, timeval *adjustment) {
    // Offsets come from timestamps below 2^32 s, so the floor fits 64 bits.
    auto w = static_cast<std::int64_t>(offset);
    if (static_cast<double>(w) > offset)
        w -= 1;
    adjustment->tv_sec = w;
    adjustment->tv_usec = static_cast<suseconds_t>(
        (static_cast<long double>(offset) - static_cast<long double>(w)) * 1000000.0L);
}

void ntp_offset_to_timeval(double offset, timeval *new_time, timeval *adjustment) {
    ntp_offset_to_adjustment(offset, adjustment);
    errno = 0;
    timeval now{};
    if (gettimeofday(&now, nullptr) != 0)
        horal_err(1, "Could not get local time of day");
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

void ntp_timestamp_encode(unsigned char *out, double value) {
    long double f = static_cast<long double>(value) * 0x1p-32L;
    for (int i = 0; i < 8; i++) {
        f *= 256;
        // Limited before the conversion: from 2^32 on the remainder stays at 1
        // or more and grows past the range of a 32-bit integer.
        std::int32_t q = f >= 256.0L ? 255 : static_cast<std::int32_t>(f);
        out[i] = static_cast<unsigned char>(q & 0xFF);
        f -= q;
    }
}

double ntp_timestamp_decode(const unsigned char *in) {
    long double acc = 0;
    for (int i = 0; i < 8; i++)
        acc = acc * 256 + in[i];
    return static_cast<double>(acc * 0x1p-32L);
}

void ntp_packet_encode(unsigned char *out, std::size_t n, const ntp_record *rec) {
    std::memset(out, 0, n);
    out[0] = static_cast<unsigned char>((rec->leap_indicator << 6) | (rec->version_number << 3) |
                                        rec->mode);
    out[1] = rec->stratum;
    out[2] = rec->poll_interval;
    out[3] = rec->precision;
    ntp_timestamp_encode(out + 24, rec->originate_timestamp);
    ntp_timestamp_encode(out + 32, rec->receive_timestamp);
    ntp_timestamp_encode(out + 40, rec->transmit_timestamp);
}

void ntp_packet_decode(ntp_record *rec, const unsigned char *in, std::size_t) {
    rec->arrival_time = ntp_clock_now(ntp_epoch_offset);
    rec->leap_indicator = static_cast<std::uint8_t>(in[0] >> 6);
    rec->version_number = static_cast<std::uint8_t>((in[0] >> 3) & 7);
    rec->mode = static_cast<std::uint8_t>(in[0] & 7);
    rec->stratum = in[1];
    rec->poll_interval = in[2];
    rec->precision = in[3];
    std::uint32_t dispersion = 0;
    for (int i = 8; i < 12; i++)
        dispersion = dispersion * 256 + in[i];
    rec->root_dispersion = dispersion * 0x1p-16;
    rec->reference_timestamp = ntp_timestamp_decode(in + 16);
    rec->originate_timestamp = ntp_timestamp_decode(in + 24);
    rec->receive_timestamp = ntp_timestamp_decode(in + 32);
    rec->transmit_timestamp = ntp_timestamp_decode(in + 40);
}

int sntp_send_request(int sock, const sockaddr_in *server, const ntp_record *rec,
                      sntp_sent_stamps *sent) {
    unsigned char packet[ntp_packet_size];
    ntp_packet_encode(packet, sizeof packet, rec);
    ssize_t n = sendto(sock, packet, sizeof packet, 0, reinterpret_cast<const sockaddr *>(server),
                       sizeof *server);
    if (n > 0) {
        if (sent->count < sent->stamp.size())
            std::memcpy(sent->stamp[sent->count++].data(), packet + 40, 8);
        return 0;
    }
    std::perror("horal");
    horal_warnx("Unable to send NTP packet to server");
    return 1;
}

int sntp_judge_reply(ntp_record *rec, const unsigned char *in, std::size_t n,
                     const sntp_sent_stamps *sent, double *offset, double *error) {
    if (n < min_reply_size || n > max_reply_size) {
        horal_warnx("Invalid NTP packet size, packet reject");
        return 1;
    }
    ntp_packet_decode(rec, in, n);
    if (rec->version_number < 1 || rec->version_number > 4) {
        horal_warnx("Invalid NTP version, packet rejected");
        return 1;
    }
    if (rec->mode != 4) {
        horal_warnx("Invalid NTP server mode, packet rejected");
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
        horal_warnx("Incomprehensible NTP packet rejected");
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

int sntp_receive_reply(int sock, const sockaddr_in *server, ntp_record *rec,
                       const sntp_sent_stamps *sent, double *offset, double *error) {
    if (sntp_wait_readable(sock) != 0)
        return 1;
    unsigned char buf[receive_size];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n < 0) {
        horal_warnx("Unable to receive NTP packet from server");
        return 1;
    }
    if (from.sin_family != AF_INET || from.sin_addr.s_addr != server->sin_addr.s_addr ||
        from.sin_port != server->sin_port)
        return 1;
    return sntp_judge_reply(rec, buf, static_cast<std::size_t>(n), sent, offset, error);
}

int sntp_collect(int sock, const sockaddr_in *server, double *best_offset, double *best_error) {
    double deadline = ntp_clock_now(ntp_epoch_offset) + sampling_window_s;
    *best_offset = 0.0;
    *best_error = start_error_s;
    int good_count = 0, bad_count = 0;
    ntp_record rec{};
    sntp_sent_stamps sent{};
    for (;;) {
        if (ntp_clock_now(ntp_epoch_offset) > deadline)
            horal_errx(1, "Not enough valid responses received in time");
        ntp_request_init(&rec);
        (void)sntp_send_request(sock, server, &rec, &sent);  // a lost send still waits
        double offset = 0.0, error = 0.0;
        if (sntp_receive_reply(sock, server, &rec, &sent, &offset, &error) != 0) {
            if (++bad_count > max_bad_attempts)
                horal_errx(1, "Too many bad or lost packets");
        } else {
            good_count++;
            double spread = good_count == 1 ? 0.0 : std::fabs(offset - *best_offset);
            double tolerance = *best_error + error;
            if (error < *best_error) {  // on equals the earlier sample stays
                *best_offset = offset;
                *best_error = error;
            }
            if (spread > tolerance)
                horal_errx(1, "Inconsistent times received from NTP server");
            if (*best_error <= error_goal_s)
                return good_count;
        }
        if (good_count >= max_good_samples)
            return good_count;
    }
}

void sntp_query(const char *host, timeval *new_time, timeval *adjustment, int leap_flag) {
    sockaddr_in server{};
    int protocol = horal_lookup_server(host, "ntp", "udp", ntp_port_fallback,
                                       udp_protocol_fallback, &server);
    leap_correction_enabled = leap_flag;
    if (leap_flag)
        (void)leap_table_prepare();  // without a table the readings stay uncorrected
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
    if (sock == -1)
        horal_err(1, "Could not create socket\n");
    double best_offset = 0.0, best_error = 0.0;
    (void)sntp_collect(sock, &server, &best_offset, &best_error);
    close(sock);
    ntp_offset_to_timeval(best_offset, new_time, adjustment);
}
