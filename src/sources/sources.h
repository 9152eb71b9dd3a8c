// sources.h: the sources of one SNTP or NTS query. One source is asked as
// the SNTP client asks it, and every failure ends the process as there.
// Several are asked at once, each in a thread of its own, and the time is
// the one the largest set of them agrees on, when that set is a majority.
#pragma once

#include "host/bytes.h"
#include "sntp/sntp.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/time.h>

constexpr std::size_t sources_max = 8;

// What the driver asks for.
struct sources_request {
    std::array<const char *, sources_max> host;  // the operand first, then each --server
    std::size_t hosts;
    bool pool;            // each address of each host is a source of its own
    int min_sources;      // the least that must agree; 0: a majority of those asked
    sntp_kind kind;
    const char *ca_file;  // NTS: the anchors, or null for the system's store
    int leap_flag;
};

enum class source_status { agrees, disagrees, failed };

// One source as the query ended for it.
struct source_report {
    const char *host;
    bool have_address;
    host_address address;  // the address that answered, or the one asked
    sntp_result result;    // when it gave a sample
    source_status status;
    host_failure failure;  // when it failed
    const char *label;     // "<host> (<address>)", for its lines
};

// What the query gives: the agreed time when there is one, and each source.
struct sources_outcome {
    bool measured;         // some source gave a sample
    bool has_time;         // one region is the largest: offset and the times are its
    bool agreed;           // the clock may be set to offset
    double offset;         // seconds, server minus local clock
    double error;          // the error bound: half the width of the agreed intersection
    std::uint8_t stratum;  // of the agreeing source with the smallest error bound
    host_address address;  // its address
    host_failure refusal;  // when not agreed: the line the run ends with
    fixed_list<source_report, sources_max> sources;  // each source asked, in order
};

// Asks as *r says and fills *out, and when one region of the sources'
// intervals is the largest (has_time) *new_time and *adjustment. One
// source: returns only when it gave a sample (agreed), every failure ending
// the process as a one-source query does. Several: returns with the
// outcome, a warning written for each source that failed or is outside the
// agreement.
void sources_query(const sources_request *r, sources_outcome *out, timeval *new_time,
                   timeval *adjustment);

// One source's sample as an interval: offset less and plus its error bound.
struct sources_interval {
    double low;
    double high;
};
// The largest set of intervals that share a point (Marzullo's intersection;
// intervals that only touch share a point): its size, whether one region
// alone reaches it, and that region, the common intersection of the set.
struct sources_agreement {
    std::size_t count;
    bool unique;
    double low;
    double high;
};
[[nodiscard]] sources_agreement sources_agree(std::span<const sources_interval> in);
// True when the interval holds the agreement's region: a member of the set.
[[nodiscard]] bool sources_agree_with(const sources_agreement *a, sources_interval i);
// How many must agree: min_sources (0: a majority of those asked), and more
// than half of those that gave a sample.
[[nodiscard]] std::size_t sources_needed(std::size_t asked, std::size_t succeeded,
                                         int min_sources);
