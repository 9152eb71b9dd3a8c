// The NTP packet: 32.32 and 16.16 fixed point, byte 0, and reply judging.
#include "fake_clock.h"
#include "feed.h"
#include "os/os.h"
#include "sntp/sntp.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using bytes8 = std::array<unsigned char, 8>;

// Shortens the calls in the tables below; ntp_timestamp_encode gives the 8 bytes in wire order,
// seconds in the first four and the fraction in the last four.
bytes8 encoded(double v) { return ntp_timestamp_encode(v); }

TEST(NtpTimestamp, Encode) {
    const bytes8 ff = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Each value is chosen so that the bytes can be worked out exactly. For 4417977600.25, taking
    // off 2^32 leaves 123010304.25: the seconds are 0x0754FD00 and the quarter is 0x40000000.
    // 4294967296 - 2^-21 is the last double before the era turns, so its low eleven fraction bits
    // are zero.
    const struct { double value; bytes8 want; } cases[] = {
        {0.0, {}},
        {0.5, {0, 0, 0, 0, 0x80, 0, 0, 0}},
        {0x1p-32, {0, 0, 0, 0, 0, 0, 0, 1}},
        // Truncated, not rounded; nothing below zero.
        {1.0 + 0x1p-32 + 0x1p-33 + 0x1p-40, {0, 0, 0, 1, 0, 0, 0, 1}},
        {-1.0, {}},
        {std::numeric_limits<double>::quiet_NaN(), {}},
        {3208988800.25, {0xBF, 0x45, 0x48, 0x80, 0x40, 0, 0, 0}},
        {4294967296.0 - 0x1p-21, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF8, 0}},
        // Era 1: the seconds since 2036-02-07 06:28:16 UTC.
        {4294967296.0, {}},
        {4294967296.5, {0, 0, 0, 0, 0x80, 0, 0, 0}},
        {4417977600.25, {0x07, 0x54, 0xFD, 0x00, 0x40, 0, 0, 0}},  // 2040-01-01
        {8589934592.0 - 0x1p-20, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0}},
        // From 2^33 on the field saturates, also where the remainder would
        // pass the range of a byte.
        {8589934592.0, ff},
        {1e12, ff},
        {1.8446744073709552e19, ff},
        {std::numeric_limits<double>::infinity(), ff},
    };
    // The NaN row works because only the encoded bytes are compared, never the value itself. The
    // 20 digits make neighbouring doubles distinguishable in a failure message.
    for (const auto &c : cases)
        EXPECT_EQ(c.want, encoded(c.value)) << std::setprecision(20) << c.value;
}

TEST(NtpTimestamp, Decode) {
    // round_trip is false where a double cannot hold all 64 bits. Near 2^32 doubles lie 2^-20
    // apart, so the stamp with only its last bit set decodes to 4294967296.0, which encodes as all
    // zeros.
    const struct { bytes8 in; double value; bool round_trip; } cases[] = {
        {{}, 0.0, true},                                        // zero stays zero
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 4294967296.0, false},  // rounded once
        {{0x80, 0, 0, 0, 0, 0, 0, 0}, 2147483648.0, true},     // era 0 begins: 1968-01-20
        {{0xBF, 0x45, 0x48, 0x80, 0x40, 0, 0, 0}, 3208988800.25, true},
        // The top bit clear: era 1.
        {{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 6442450944.0, false},  // 2104-02-26
        {{0, 0, 0, 0, 0, 0, 0, 1}, 4294967296.0 + 0x1p-32, false},
        {{0, 0, 0, 0, 0x80, 0, 0, 0}, 4294967296.5, true},
        {{0x07, 0x54, 0xFD, 0x00, 0x40, 0, 0, 0}, 4417977600.25, true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.value, ntp_timestamp_decode(c.in)) << std::setprecision(20) << c.value;
        if (c.round_trip) {
            EXPECT_EQ(c.in, encoded(ntp_timestamp_decode(c.in))) << c.value;
        }
    }
}

TEST(NtpPacket, EncodeRequest) {
    fake_now = {1000000000, 250000};
    ntp_record rec;
    os_failure f{};
    ASSERT_TRUE(ntp_request_init(&rec, 0, &f));
    EXPECT_EQ(3208988800.25, rec.transmit_timestamp);
    EXPECT_EQ(3208988800.25, rec.arrival_time);
    rec.root_dispersion = 7.0;          // never written
    rec.reference_timestamp = 12345.0;  // never written
    std::array<unsigned char, 48> out;
    // A filler other than zero shows that the encoder writes all 48 bytes, the zero fields
    // included, and does not rely on a cleared buffer.
    out.fill(0xEE);
    ntp_packet_encode(out, &rec);
    std::array<unsigned char, 48> want{};
    // 0x1B is 00 011 011 in binary: two bits of leap indicator, three of version, three of mode.
    want[0] = 0x1B;  // leap indicator 0, version 3, mode 3
    const unsigned char stamp[] = {0xBF, 0x45, 0x48, 0x80, 0x40, 0, 0, 0};
    // The transmit stamp fills bytes 40 to 47; with byte 0 it is all of the request that is not
    // zero, so the two fields set above must leave no trace.
    std::memcpy(want.data() + 40, stamp, 8);
    EXPECT_EQ(want, out);
}

TEST(NtpPacket, Decode) {
    fake_now = {1000000000, 0};
    std::array<unsigned char, 68> in{};
    // 0x24 is 00 100 100: leap indicator 0, version 4, mode 4, a server's reply.
    in[0] = 0x24;
    in[1] = 2;
    in[2] = 6;
    in[3] = 0xEC;
    const unsigned char root_delay[] = {0x12, 0x34, 0x56, 0x78};
    std::memcpy(in.data() + 4, root_delay, 4);   // 0x1234.5678 seconds
    in[9] = 0x01;
    in[10] = 0x80;                               // root dispersion 1.5 s
    std::memcpy(in.data() + 12, "LOCL", 4);      // reference identifier
    // Only the first and one later byte of each stamp are set, each stamp with a different later
    // byte, so fields read from the wrong offset show up. The top bit of 0xBF keeps them all in
    // era 0.
    in[16] = 0xBF; in[19] = 0x01;                // reference
    in[24] = 0xBF; in[28] = 0x80;                // originate
    in[32] = 0xBF; in[36] = 0x40;                // receive
    in[40] = 0xBF; in[44] = 0xC0;                // transmit
    std::memset(in.data() + 48, 0xAB, 20);       // key and digest: not read
    ntp_record rec;
    os_failure f{};
    ASSERT_TRUE(ntp_request_init(&rec, 0, &f));
    ASSERT_TRUE(ntp_packet_decode(&rec, std::span(in).first<48>(), 0, &f));
    EXPECT_EQ(0, rec.leap_indicator);
    EXPECT_EQ(4, rec.version_number);
    EXPECT_EQ(4, rec.mode);
    EXPECT_EQ(2, rec.stratum);
    EXPECT_EQ(6, rec.poll_interval);
    // The precision is kept as the raw byte, 236, not as a signed exponent.
    EXPECT_EQ(0xEC, rec.precision);
    EXPECT_EQ(1.5, rec.root_dispersion);
    EXPECT_EQ(0xBF000001 * 1.0, rec.reference_timestamp);
    EXPECT_EQ(0xBF000000 + 0.5, rec.originate_timestamp);
    EXPECT_EQ(0xBF000000 + 0.25, rec.receive_timestamp);
    EXPECT_EQ(0xBF000000 + 0.75, rec.transmit_timestamp);
    EXPECT_EQ(3208988800.0, rec.arrival_time);
    EXPECT_EQ(0x12345678 * 0x1p-16, rec.root_delay);
    EXPECT_EQ(0x4C4F434Cu, rec.reference_id);
    // Root delay (16.16, as the dispersion) and identifier decode; the
    // trailer changes nothing.
    ntp_record again = rec;
    // 0x00024000 is 147456, and 147456 / 65536 = 2.25.
    in[4] = 0x00, in[5] = 0x02, in[6] = 0x40, in[7] = 0x00;  // 2.25 s
    std::memcpy(in.data() + 12, "RATE", 4);
    std::memset(in.data() + 48, 0x00, 20);
    ASSERT_TRUE(ntp_packet_decode(&again, std::span(in).first<48>(), 0, &f));
    EXPECT_EQ(2.25, again.root_delay);
    EXPECT_EQ(0x52415445u, again.reference_id);
    // With the two changed fields put back, the whole records must match byte for byte. This also
    // needs the fake clock to stand still between the two decodes, or the arrival times could
    // differ.
    again.root_delay = rec.root_delay;
    again.reference_id = rec.reference_id;
    EXPECT_EQ(0, std::memcmp(&rec, &again, sizeof rec));
}

TEST(NtpPacket, ByteZeroAndDispersion) {
    // For example 0xDC is 11 011 100, so leap indicator 3, version 3, mode 4. 0xFF fills all three
    // fields and shows that none spills into its neighbour.
    const struct { unsigned char b0; int li, vn, mode; } heads[] = {
        {0x24, 0, 4, 4}, {0xDC, 3, 3, 4}, {0xE3, 3, 4, 3}, {0x1B, 0, 3, 3}, {0xFF, 3, 7, 7}};
    const struct { unsigned char d[4]; double seconds; } dispersions[] = {
        {{0, 1, 0x80, 0}, 1.5},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 65535.9999847412109375},  // never negative
        {{0, 0, 0, 1}, 0x1p-16},
    };
    std::array<unsigned char, 48> in{};
    ntp_record rec;
    for (const auto &h : heads) {
        in[0] = h.b0;
        ntp_packet_decode_at(&rec, in, 0.0);
        EXPECT_EQ(h.li, rec.leap_indicator) << int{h.b0};
        EXPECT_EQ(h.vn, rec.version_number) << int{h.b0};
        EXPECT_EQ(h.mode, rec.mode) << int{h.b0};
    }
    for (const auto &d : dispersions) {
        // Root dispersion is bytes 8 to 11, big-endian 16.16: 00 01 80 00 is 0x18000 / 65536 =
        // 1.5.
        std::memcpy(in.data() + 8, d.d, 4);
        ntp_packet_decode_at(&rec, in, 0.0);
        EXPECT_EQ(d.seconds, rec.root_dispersion);
    }
}

// A server reply to the request stamped t1, with receive and transmit stamps.
std::vector<unsigned char> reply(double t1, double t2, double t3) {
    std::vector<unsigned char> p(48);
    p[0] = 0x24;
    const double stamps[] = {t2 - 100, t1, t2, t3};  // reference, originate, receive, transmit
    for (std::size_t i = 0; i < 4; i++) {
        bytes8 b = ntp_timestamp_encode(stamps[i]);
        // The four stamps lie one after another from byte 16, so i = 1, the originate stamp, lands
        // at byte 24.
        std::memcpy(&p[16 + 8 * i], b.data(), 8);
    }
    return p;
}

// What a plain source makes of datagram, its requests sent at sent: its
// attempt, and the warning it wrote.
struct judged {
    sntp_attempt attempt;
    std::string warning;
};
judged judge(std::span<const double> sent, const std::vector<unsigned char> &datagram, double t4) {
    // Being static, this one source is reused by each call of judge.
    static sntp_source src;
    // The capture must begin before feed_plain runs and end after it, so the warning is filled in
    // only once the attempt has been made.
    testing::internal::CaptureStderr();
    judged j{feed_plain(&src, sent, datagram, t4), ""};
    j.warning = testing::internal::GetCapturedStderr();
    return j;
}

TEST(SntpJudgeReply, SampleOffsetAndErrorBound) {
    const double t4 = 3208988800.5;
    const double sent[] = {t4 - 2.0, t4 - 0.25};  // an earlier request, then the last
    // (T1, T2, T3, offset, error)
    const struct { double t1, t2, t3, offset, error; } cases[] = {
        {t4 - 0.25, t4 - 0.125 + 10, t4 - 0.125 + 10, 10.0, 0.25},   // delay 0.25
        {t4 - 0.25, t4 - 0.25 + 3, t4 + 3, 3.0, 0.125},              // held 0.25: half wins
        {t4 - 2.0, t4 - 1.0, t4 - 1.0, 0.0, 2.0},                    // late, still a sample
    };
    for (const auto &c : cases) {
        judged j = judge(sent, reply(c.t1, c.t2, c.t3), t4);
        ASSERT_TRUE(j.attempt.valid) << c.offset << j.warning;
        EXPECT_DOUBLE_EQ(c.offset, j.attempt.sample.offset);
        EXPECT_DOUBLE_EQ(c.error, j.attempt.sample.error);
    }
}

TEST(SntpJudgeReply, DropsReplyNotEchoingOurStamp) {
    const double t4 = 3208988800.5;
    const double sent[] = {t4 - 0.25};
    auto p = reply(t4 - 0.25, t4, t4);
    // Byte 31 ends the originate stamp, so this moves it by 2^-32 s. Doubles of this size lie
    // 2^-21 apart, so both stamps decode to the same number: the echo has to be matched on the
    // encoded bits, not on decoded seconds.
    p[31] ^= 1;  // originate no longer matches, though still plausible
    judged j = judge(sent, p, t4);
    EXPECT_FALSE(j.attempt.valid);
    EXPECT_EQ("", j.warning) << "silent";
    // The second flip restores the true echo, so only the empty list of requests can cause the
    // next rejection.
    p[31] ^= 1;
    j = judge({}, p, t4);  // nothing sent: nothing can answer
    EXPECT_FALSE(j.attempt.valid);
    EXPECT_EQ("", j.warning);
    EXPECT_EQ(nullptr, sntp_reject_text(sntp_reject::unanswered));
}

TEST(SntpJudgeReply, ChecksInOrder) {
    const double t4 = 3208988800.5;
    program_name = "horal";
    const double sent[] = {t4 - 0.25};
    auto good = reply(t4 - 0.25, t4, t4);
    // Rows with two faults fix the order of the checks: 69 bytes with version 0 must be reported
    // for its size, and 0x03, version 0 and mode 3, for its version.
    const struct { const char *name; std::size_t size; unsigned char b0; const char *warning; } cases[] = {
        {"47 bytes", 47, 0x24, "Invalid NTP packet size, packet reject"},
        {"69 bytes, bad version too", 69, 0x00, "Invalid NTP packet size, packet reject"},
        {"version 0, mode 3 too", 48, 0x03, "Invalid NTP version, packet rejected"},
        {"mode 5", 48, 0x25, "Invalid NTP server mode, packet rejected"},
        {"48 bytes", 48, 0x24, nullptr},
        {"68 bytes", 68, 0x24, nullptr},
    };
    for (const auto &c : cases) {
        std::vector<unsigned char> p = good;
        // Shrinking cuts the end of the transmit stamp, and growing pads with 0xAA; byte 0 is set
        // for each row afterwards.
        p.resize(c.size, 0xAA);
        p[0] = c.b0;
        judged j = judge(sent, p, t4);
        EXPECT_EQ(c.warning == nullptr, j.attempt.valid) << c.name;
        // Accepted rows must also leave stderr empty; for the others the whole line is compared,
        // the program_name prefix included.
        EXPECT_EQ(c.warning != nullptr ? std::string("horal: ") + c.warning + "\n" : "", j.warning)
            << c.name;
    }
}

}  // namespace
