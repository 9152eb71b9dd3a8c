// sources.h: the sources of one query, RFC 868, SNTP or NTS. One source is
// asked on the calling thread, its failure the run's. Several are looked up
// first and merged to one source per address, then asked at once by the
// engine's loop; the time is the one the largest set of them agrees on,
// when that set is a majority, and the run ends as soon as the answers in
// hand decide it.
#pragma once

#include "os/bytes.h"
#include "sntp/sntp.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/time.h>

constexpr std::size_t sources_max = 8;

enum class source_protocol { time, sntp, nts };

// What the driver asks for.
struct sources_request {
    std::array<const char *, sources_max> host;  // the operand first, then each --server
    std::size_t hosts;
    bool pool;            // each address of each host is a source of its own
    int min_sources;      // the least that must agree; 0: a majority of those asked
    source_protocol protocol;
    const char *ca_file;  // NTS: the anchors, or null for the system's store
    const char *state_dir;  // NTS: where sessions are kept between runs, or null
    int leap_flag;
    bool burst;  // one source by SNTP: the extension runs' sampling (always with NTS or several)
};

enum class source_status { agrees, disagrees, tied, not_needed, failed };

// One source as the query ended for it.
struct source_report {
    const char *host;
    bool have_address;
    os_address address;    // the address that answered, or the one asked
    sntp_result result;    // when it gave a sample
    source_status status;
    os_failure failure;    // when it failed
    const char *label;     // "<host> (<address>)", for its lines
};

// What the query gives: the agreed time when there is one, and each source.
struct sources_outcome {
    bool measured;         // some source gave a sample; else refusal says why not
    bool has_time;         // one region is the largest: offset and the times are its
    bool agreed;           // the clock may be set to offset
    double offset;         // seconds, server minus local clock (at the moment it was read)
    double error;          // one source: its error bound; several: half the width of
                           // the agreed intersection
    std::uint8_t stratum;  // of the agreeing source with the smallest root distance
    os_address address;    // its address
    double root_distance;  // its root distance, seconds
    double sample_error;   // its sample's error bound, seconds
    bool several;          // asked in the several-sources mode
    bool denied;           // one source, which ended on the server's refusal (NTS)
    os_failure refusal;    // when not agreed: the line the run ends with
    fixed_list<source_report, sources_max> sources;  // each source asked, in order
};

// Asks as *r says and fills *out, and when one region of the sources'
// intervals is the largest (has_time) *new_time and *adjustment. One
// source: its failure is the refusal, and nothing is measured. Several: a
// warning is written for each source that failed, was not needed or is
// outside the agreement; a refusal before any source is asked (the NTS
// module, --min-sources) leaves nothing measured.
void sources_query(const sources_request *r, sources_outcome *out, timeval *new_time,
                   timeval *adjustment);

// What a query as *r says would load, loaded without asking anyone: the
// NTS modules and trust anchors with NTS. False with *f as the query would
// fail.
[[nodiscard]] bool sources_check(const sources_request *r, os_failure *f);

// True when the source gave a sample (it neither failed nor was not needed).
[[nodiscard]] bool sources_have_sample(const source_report &s);
// The verdict on the reports of out->sources: the statuses of those with
// a sample (agrees, disagrees, tied), whether one region is the largest
// (has_time) and the clock may be set (agreed), its middle as the offset
// (on the run's base) and half its width as the error bound, the stratum
// and address of the agreeing source with the smallest root distance, and
// the refusal when not agreed.
void sources_conclude(sources_outcome *out, int min_sources);

// One source's sample as an interval: its offset (carried to the run's
// base) less and plus its root distance.
struct sources_interval {
    double low;
    double high;
};
// The interval of a source's result: its offset (on the run's base) less
// and plus its root distance.
[[nodiscard]] sources_interval sources_interval_of(const sntp_result &r);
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
// True when the samples in hand decide the run for certain: their
// agreement (a single largest region, at least what sources_needed asks of
// every source answering) cannot be overturned by any answers of the
// outstanding sources, whatever their offsets and bounds: no region at
// least as large as the agreeing one could then hold at most half of the
// agreeing group. The time of the run with every answer in lies within the
// intervals of more than half of the group, or the run refuses for a tie
// of regions that each hold more than half of it.
[[nodiscard]] bool sources_decided(std::span<const sources_interval> in_hand,
                                   std::size_t outstanding, std::size_t asked, int min_sources);

// For sources that ask the servers at[0..n) (null: none) when they end,
// the source each one counts as: into[i] is i, or the earliest source
// before it that asks the same address and port (one vote per server,
// also for a source that a later key establishment moved).
void sources_merge_same(std::span<const os_address *const> at, std::span<std::size_t> into);

// One name as it was looked up: its addresses, or null when it has none.
struct sources_name {
    const char *host;
    const os_address_set *found;
};
// One source after the merge: the name it keeps (the first given that led
// to it), its addresses (a pool's one; none when the name's look-up
// failed), and the other names that led to it (bit k for name k).
struct sources_merged {
    std::size_t name;
    os_addresses addresses;
    std::uint32_t also;
};
using sources_merged_list = fixed_list<sources_merged, sources_max>;
// Places name k (its addresses found, or null when its look-up failed)
// among the sources placed so far in *out, as a name given after them:
// without pool it is the first placed source whose addresses share any of
// its own, or a new source of its addresses; with pool each address that
// no placed source has first is a new source. Names may come in any order:
// a source keeps the first given of the names that led to it, and the
// others are bits of its also. At most sources_max sources: a pool's
// addresses beyond go into *left_out; *added gets the new sources'
// indices. False when a failed name found no place.
bool sources_place(std::size_t k, const os_address_set *found, bool pool,
                   sources_merged_list *out, os_address_set *left_out,
                   fixed_list<std::size_t, sources_max> *added);
// One source per address: names (with pool each address of each name a
// source of its own; without it a name whose addresses share any with an
// earlier one's is that one) in order into *out, at most sources_max. The
// count of distinct addresses left out by that limit; *unplaced gets bit k
// for a failed name k that found no place.
std::size_t sources_merge(std::span<const sources_name> names, bool pool,
                          sources_merged_list *out, std::uint32_t *unplaced);
