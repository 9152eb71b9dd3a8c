// The leap-second table: TZif loading rules, labels and their conversion.
#include "ntpleaps/ntpleaps.h"
#include "tzif.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Follows the leap table from file to converted label. Cases write a made-up TZif file, load it
// directly or through leap_table_prepare, then give labels to leap_label_to_utc, which rewrites
// them in place. The table is process-wide state, so the order of load and use matters, and the
// tests of first use run in child processes. This text is the whole stderr expected after failed
// loads.
constexpr char warning[] = "Warning: error reading tzfile. You will NOT be\n"
                           "able to get legal time or posix compliance!\n";

tai64_label label_of(std::uint64_t seconds) { return tai64_from_seconds(static_cast<std::int64_t>(seconds)); }

// The base holds 10 in its low word and the seconds are added to it. So -11 gives 10 - 11 = -1,
// which borrows and leaves 0xFFFFFFFF, while 0xFFFFFFF6 + 10 is exactly 2^32, leaving 0 and one
// more in the high word.
TEST(Tai64Label, WordsAndCarries) {
    const struct { std::int64_t s; std::uint32_t low, high; } cases[] = {
        {0, 10, 0x40000000},
        {-1, 9, 0x40000000},
        {-11, 0xFFFFFFFF, 0x3FFFFFFF},           // borrow into the high word
        {0xFFFFFFF6, 0, 0x40000001},              // carry out of the low word
        {1000000000, 1000000010, 0x40000000},
        {std::int64_t{1} << 33, 10, 0x40000002},  // past 2106, no wrap
    };
    for (const auto &c : cases) {
        tai64_label l = tai64_from_seconds(c.s);
        EXPECT_EQ(c.low, l.low) << c.s;
        EXPECT_EQ(c.high, l.high) << c.s;
        // Casting a negative count wraps modulo 2^64, so adding -1 this way still takes one off
        // the base.
        EXPECT_EQ(tai64_unix_base + static_cast<std::uint64_t>(c.s), tai64_value(l)) << c.s;
    }
}

TEST(LeapTableLoad, Rules) {
    auto leaps = leap_times(20);
    auto shuffled = leaps;
    // Entry 0 stays in place because the loader checks the first leap.
    std::swap(shuffled[3], shuffled[7]);
    std::string good = tzif_bytes({leaps});
    // A load gives 0, a refusal -1. 19 leaps are too few, while 20 and 60000 load. The header's
    // count rules over the records present: 20 over 25 records loads, 21 over 20 fails. The last
    // case declares counts of 0xFFFFFFFF, so the data to skip ends far past the file.
    const struct { const char *name; std::string data; int result; } cases[] = {
        {"20 leaps", good, 0},
        {"19 leaps", tzif_bytes({leap_times(19)}), -1},
        {"60000 leaps", tzif_bytes({leap_times(60000)}), 0},
        {"count 60001", tzif_bytes({leaps, 60001}), -1},
        {"count 0", tzif_bytes({{}, 0}), -1},
        {"count with top bit", tzif_bytes({leaps, 0x80000014}), -1},
        {"first leap 78796801", tzif_bytes({{78796801, 100000000, 110000000, 120000000, 130000000,
                                             140000000, 150000000, 160000000, 170000000, 180000000,
                                             190000000, 200000000, 210000000, 220000000, 230000000,
                                             240000000, 250000000, 260000000, 270000000, 280000000}}),
         -1},
        {"later leaps out of order", tzif_bytes({shuffled}), 0},
        {"more records than counted", tzif_bytes({leap_times(25), 20}), 0},
        {"one record short", tzif_bytes({leaps, 21}), -1},
        {"last record cut", tzif_bytes({leaps, -1, 1, 1, 4, '2', good.size() - 1}), -1},
        {"header cut at 43", good.substr(0, 43), -1},
        {"header cut at 31", good.substr(0, 31), -1},
        {"3 bytes", "TZi", -1},
        {"empty", "", -1},
        {"not TZif", "TZiF" + good.substr(4), -1},
        {"version 3", tzif_bytes({leaps, -1, 1, 1, 4, '3'}), 0},
        {"version 1", tzif_bytes({leaps, -1, 1, 1, 4, '\0'}), 0},
        {"no transitions", tzif_bytes({leaps, -1, 0, 1, 4}), 0},
        {"many transitions", tzif_bytes({leaps, -1, 1000, 3, 12}), 0},
        {"skip past the end",
         tzif_bytes({leaps, -1, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, '2', SIZE_MAX, false}), -1},
    };
    for (const auto &c : cases) {
        tzif_root_with(c.data);
        EXPECT_EQ(c.result, leap_table_load()) << c.name;
    }
}

TEST(LeapTableLoad, FilesThatCannotBeRead) {
    std::string root = tzif_root_with("");
    std::string path = root + "/usr/share/zoneinfo/right/UTC";
    unlink(path.c_str());
    EXPECT_EQ(-1, leap_table_load()) << "missing";
    // On Linux a directory can be opened for reading although reading it fails, so a successful
    // open alone must not count as a load.
    mkdir(path.c_str(), 0755);
    EXPECT_EQ(-1, leap_table_load()) << "a directory";
    unsetenv("UNIXROOT");
    // Without UNIXROOT the machine's own file is opened; whether it loads
    // depends on the machine, but the call must come back.
    int r = leap_table_load();
    EXPECT_TRUE(r == 0 || r == -1);
}

TEST(LeapLabelToUtc, AtBeforeBetweenAndAfterLeapSeconds) {
    auto leaps = leap_times(20);
    tzif_root_with(tzif_bytes({leaps}));
    // Loads directly because leap_table_prepare keeps a table already loaded, and an earlier test
    // in this process may have left one.
    ASSERT_EQ(0, leap_table_load());
    ASSERT_EQ(0, leap_table_prepare());
    // A label equal to an entry is the leap second itself: the result is 1 and that second is
    // taken off too. So 78796800 becomes 78796799, the same UTC as the second before it, and only
    // the result tells them apart.
    const struct { std::uint64_t seconds, utc; int result; } cases[] = {
        {78796799, 78796799, 0},              // before the first
        {78796800, 78796799, 1},              // the first leap second itself
        {78796801, 78796800, 0},
        {leaps[4], leaps[4] - 5, 1},          // entry 4 loses 5
        {leaps[4] + 1, leaps[4] + 1 - 5, 0},
        {leaps[5] - 1, leaps[5] - 1 - 5, 0},  // between entries 4 and 5
        {leaps[19], leaps[19] - 20, 1},
        {4000000000, 4000000000 - 20, 0},     // after the last
        {0, 0, 0},
    };
    for (const auto &c : cases) {
        tai64_label l = label_of(c.seconds);
        EXPECT_EQ(c.result, leap_label_to_utc(&l)) << c.seconds;
        EXPECT_EQ(tai64_unix_base + c.utc, tai64_value(l)) << c.seconds;
    }
}

TEST(LeapLabelToUtc, TableInTheOrderOfTheFile) {
    const auto ascending = leap_times(20);
    auto leaps = ascending;
    std::swap(leaps[2], leaps[10]);
    tzif_root_with(tzif_bytes({leaps}));
    ASSERT_EQ(0, leap_table_load());
    ASSERT_EQ(0, leap_table_prepare());
    // Past entry 2 of the ascending list, but below entry 2 as stored: the
    // walk stops at the first greater entry and takes off 2, not 3.
    tai64_label l = label_of(ascending[2] + 1);
    EXPECT_EQ(0, leap_label_to_utc(&l));
    EXPECT_EQ(tai64_unix_base + ascending[2] + 1 - 2, tai64_value(l));
}

// The table's state lives for the whole process, so each case runs in a
// fresh process.
class LeapTablePrepare : public testing::Test {
protected:
    // The threadsafe style starts the test binary anew for the child, where the fast style only
    // forks and would pass on a table loaded earlier.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LeapTablePrepare, FailedLoadWarnsOnceAndIsTriedAgain) {
    // Three uses fail, two prepares and one conversion, yet the warning must appear once. The
    // failed conversion leaves the label unchanged, so the same label is converted again after the
    // good file is written and then loses 20 seconds.
    EXPECT_EXIT(
        {
            std::string root = tzif_root_with("not a tzfile");
            std::string path = root + "/usr/share/zoneinfo/right/UTC";
            bool ok = leap_table_prepare() == -1 && leap_table_prepare() == -1;
            tai64_label l = label_of(1000000000);
            ok = ok && leap_label_to_utc(&l) == -1 && tai64_value(l) == tai64_unix_base + 1000000000;
            // Once the file is good, the next use loads it.
            tzif_root_with(tzif_bytes({leap_times(20)}));
            ok = ok && leap_label_to_utc(&l) == 0 && tai64_value(l) == tai64_unix_base + 1000000000 - 20;
            std::exit(ok ? 0 : 2);
        },
        testing::ExitedWithCode(0), testing::StrEq(warning));
}

TEST_F(LeapTablePrepare, LoadedTableStaysWithoutTheFile) {
    // After the unlink the table must be served from memory: both calls still succeed, and the
    // empty stderr shows that no failed load was reported.
    EXPECT_EXIT(
        {
            std::string root = tzif_root_with(tzif_bytes({leap_times(20)}));
            bool ok = leap_table_prepare() == 0;
            unlink((root + "/usr/share/zoneinfo/right/UTC").c_str());
            ok = ok && leap_table_prepare() == 0;
            tai64_label l = label_of(1000000000);
            ok = ok && leap_label_to_utc(&l) == 0 && tai64_value(l) == tai64_unix_base + 1000000000 - 20;
            std::exit(ok ? 0 : 2);
        },
        testing::ExitedWithCode(0), testing::StrEq(""));
}

}  // namespace
