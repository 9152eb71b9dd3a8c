// RFC 868 arithmetic: the reply in seconds since 1970 and the two results.
#include "rfc868time/rfc868time.h"

#include <gtest/gtest.h>

namespace {

TEST(Rfc868ServerSeconds, RepliesMapOnto1970To2106) {
    // 0x83AA7E80 is 2208988800, the seconds from 1900 to 1970. Replies from there up have it
    // subtracted; smaller ones belong to the next era and gain 2^32 first, so 0 gives 4294967296 -
    // 2208988800 = 2085978496.
    const struct { std::uint32_t reply; std::int64_t seconds; } cases[] = {
        {0x83AA7E80, 0},            // 1970-01-01 00:00:00
        {0x00000000, 2085978496},   // 2036-02-07 06:28:16
        {0xFFFFFFFF, 2085978495},
        {0x03AA7E80, 2147483648},   // 2038-01-19 03:14:08, not 1901
        {0x83AA7E7F, 4294967295},   // 2106-02-07 06:28:15
        {0xBF454880, 1000000000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.seconds, rfc868_server_seconds(c.reply)) << std::hex << c.reply;
}

TEST(Rfc868Results, OffsetAndNewTimeIn64Bits) {
    // The adjustment is server - label and the new time is s + adjustment. In the last row
    // 2147483648 - 3999999973 = -1852516325, and 4000000000 less that much is 2147483675.
    const struct { std::int64_t server, s, label, adjustment, new_time; } cases[] = {
        {1000000005, 1000000000, 1000000000, 5, 1000000005},
        {0, 1000000000, 1000000000, -1000000000, 0},
        {1000000000, 1000000000, 1000000000 - 22, 22, 1000000022},  // 22 leap seconds
        {4294967295, 2147483647, 2147483647, 2147483648, 4294967295},
        {2147483648, 4000000000, 4000000000 - 27, -1852516325, 2147483675},
    };
    for (const auto &c : cases) {
        // Starting from -1 shows that both fields of each result are really written, the zero
        // microseconds included.
        timeval new_time{-1, -1}, adjustment{-1, -1};
        rfc868_results(c.server, c.s, c.label, &new_time, &adjustment);
        EXPECT_EQ(c.adjustment, adjustment.tv_sec) << c.server;
        EXPECT_EQ(c.new_time, new_time.tv_sec) << c.server;
        EXPECT_EQ(0, adjustment.tv_usec);
        EXPECT_EQ(0, new_time.tv_usec);
    }
}

}  // namespace
