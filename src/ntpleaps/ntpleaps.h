// ntpleaps.h: leap-second table. Loads the leap seconds of the TZif file
// $UNIXROOT/usr/share/zoneinfo/right/UTC on first need and turns TAI64 labels
// of clock readings that count leap seconds into UTC labels.
#pragma once

#include <cstdint>

// 2^62 + 10 + s for s seconds since 1970, modulo 2^64, low word first.
struct tai64_label {
    std::uint32_t low;
    std::uint32_t high;
};

// The label of 1970-01-01 00:00:00 UTC (2^62) plus TAI - UTC before 1972 (10 s).
constexpr std::uint64_t tai64_unix_base = (std::uint64_t{1} << 62) + 10;

// Label of s seconds since 1970 (s sign-extended, the sum wraps modulo 2^64).
[[nodiscard]] tai64_label tai64_from_seconds(std::int64_t s);
// The label as one unsigned 64-bit value.
[[nodiscard]] std::uint64_t tai64_value(tai64_label label);

// Loads the table unless it is loaded already. 0: a table is loaded (now or
// before). -1: this load failed; the tzfile warning is written to standard
// error the first time only, and the next call tries the file again.
[[nodiscard]] int leap_table_prepare();

// True once a table has been loaded (the clock readings are corrected).
[[nodiscard]] bool leap_table_loaded();

// Lowers *label by the number of leap seconds at or before it. -1: no table
// could be loaded, *label unchanged. 1: *label was itself a leap second.
// 0: otherwise.
[[nodiscard]] int leap_label_to_utc(tai64_label *label);

// Seconds since 1970 of a clock reading of s seconds, less the leap seconds
// at or before it when leap_flag (the table loaded on first need). Unsigned,
// modulo 2^64, as the label arithmetic has it: a reading before 1970 gives a
// count near 2^64.
[[nodiscard]] std::uint64_t leap_clock_seconds(std::int64_t s, int leap_flag);

// One load of the file: 0 and the table installed, or -1 with the table as it
// was. Writes nothing. Called by leap_table_prepare; for tests.
[[nodiscard]] int leap_table_load();
