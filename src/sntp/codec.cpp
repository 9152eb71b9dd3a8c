// codec.cpp: the SNTP engine's wire and clock: readings of the system clock
// in NTP seconds, the 32.32 timestamps, the 48-byte packet, and the
// kernel's receive stamps. Relies on the system's clock and the leap table.
#include "sntp/sntp.h"

#include "ntpleaps/ntpleaps.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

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

bool ntp_clock_now(double epoch_offset, int leap_flag, double *t, os_failure *f) {
    timeval tv{};
    if (!os_clock_read(&tv, f))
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
                           os_failure *f) {
    ntp_offset_to_adjustment(offset, adjustment);
    errno = 0;  // a refused clock reads with its own reason, not a stale one
    timeval now{};
    if (!os_clock_read(&now, f))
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

bool ntp_request_init(ntp_record *rec, int leap_flag, os_failure *f) {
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
    if (!(value > 0))  // zero, negative, NaN: every byte 0
        return out;
    if (value >= 0x1p33) {  // past era 1's end: every byte 255
        out.fill(255);
        return out;
    }
    if (value >= 0x1p32)
        value -= 0x1p32;  // era 1, 2036-02-07 to 2172: the wire holds the seconds of the era
    // Truncated to 32.32 in integers: both parts are exact, the fraction
    // being the value less its whole seconds scaled by a power of two.
    auto seconds = static_cast<std::uint64_t>(value);
    auto fraction = static_cast<std::uint64_t>((value - static_cast<double>(seconds)) * 0x1p32);
    std::uint64_t bits = seconds << 32 | fraction;
    for (std::size_t i = 0; i < out.size(); i++)
        out[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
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
                       int leap_flag, os_failure *f) {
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
