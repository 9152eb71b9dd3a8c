// sources.cpp: the sources of one query: one asked alone on the calling
// thread, or several looked up first, merged to one source per address and
// asked at once by the engine's one loop, until the agreement of their
// intervals decides the run. Relies on the SNTP engine and its envelopes
// (plain, NTS), the RFC 868 client, and the system's look-ups and stop.
#include "sources/sources.h"

#include "protocol/protocol.h"

#include "ntpleaps/ntpleaps.h"
#include "nts/nts.h"
#include "rfc868time/rfc868time.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <net/if.h>

#ifndef HORAL_WITH_NTS
#error "HORAL_WITH_NTS: the build system says whether the NTS modules are built"
#endif

namespace {

// What one source keeps for its query: the SNTP state (NTS keeps its own).
struct alignas(4096) run_source {
    // A page of its own at a time, the fields every source of a run sets
    // first beside the head of src, the large, seldom-used ones last: each
    // page a run touches first can be a fault (about 2.5 us on a virtual
    // machine), and a source touches two.
    bool used;             // it holds a source of the run
    bool asked;            // its query was started
    bool ok;
    bool done;             // its query ended
    bool stopped;          // it ended after the run was decided without it
    bool merged;           // its NTP server is another source's: not a source
    // Its NTP server as the other sources see it, once its key
    // establishment named it.
    bool published;
    std::size_t name;      // the name that placed it, and its place among that name's
    std::size_t nth;
    const char *named;     // the first name given of a source merged into it, or null
    sntp_source src;
    sntp_result result;    // when ok
    os_address server;
    os_addresses given;    // its addresses, looked up before
    os_failure failure;    // when it failed
    os_held held;          // its lines, written in the sources' order (its count first)
};

// A name of the run as it is looked up: by a helper thread while the
// sources already placed are asked.
struct name_lookup {
    const char *host;
    bool pending;          // not placed yet
};

// The state of the run, not on a stack: a record for each source, the
// look-ups, the NTS module and trust anchors that all of them share,
// loaded once, the loop that asks them, and whether the run is decided.
struct query_state {
    std::array<run_source, sources_max> source;
    std::size_t count;
    std::array<name_lookup, sources_max> lookup;
    nts_shared shared;
    nts_state state;
    sntp_base base;
    int min_sources;
    bool decided;
    // As the names are placed: the sources so far (each with the record it
    // is asked in), the names still being looked up and whether they are a
    // pool's, and a pool's addresses beyond the limit.
    sources_merged_list placed;
    std::array<std::size_t, sources_max> source_of;
    std::size_t pending;
    bool pool;
    os_address_set left_out;
    sntp_loop loop;
};
query_state run = {};

// Once the answers in hand decide the run, the sources still outstanding
// have twice the longest round trip of the agreeing samples to narrow the
// intersection, within these bounds (at most one reply's wait).
constexpr double decision_grace_least_s = 0.01;
constexpr double decision_grace_most_s = 0.6;


void source_reset(run_source *s, const char *host, source_protocol protocol,
                  const os_addresses *given, const sntp_base *base, int leap_flag,
                  bool by_address = false, bool burst = false) {
    bool nts = protocol == source_protocol::nts;
    void *state = nts ? nts_source_state(static_cast<std::size_t>(s - run.source.data()), &run.shared,
                                         by_address)
                      : nullptr;
    sntp_source_init(&s->src, host, nts ? &nts_envelope : &sntp_plain, state, given, base,
                     leap_flag, burst);
    s->ok = s->done = s->stopped = s->merged = s->published = false;
    s->named = nullptr;
    s->held.used = 0;
    s->held.cut = false;
    s->used = true;
    s->asked = false;
}

run_source *run_source_of(const sntp_source *src) {
    for (run_source &s : run.source)
        if (&s.src == src)
            return &s;
    return nullptr;
}

// --- look-ups and the merge ----------------------------------------------------------

// A name that needs no resolver: an IPv4 or IPv6 literal.
bool is_literal(const char *host) {
    in_addr v4{};
    return std::strchr(host, ':') != nullptr || inet_pton(AF_INET, host, &v4) == 1;
}

// "<host> (<address>)" of a source's first address.
void label_of(const char *host, const os_addresses *a, char *out, std::size_t size) {
    sntp_label_text(host, a->count > 0 ? &a->item[0] : nullptr, out, size);
}

// One line for each source that other names led to as well.
void warn_merged(const sources_merged_list *merged) {
    for (const sources_merged &m : merged->items()) {
        if (m.also == 0)
            continue;
        char names[sources_max * 260] = "";
        std::size_t used = 0;
        for (std::size_t k = 0; k < sources_max; k++) {
            if ((m.also & (1u << k)) == 0)
                continue;
            int n = std::snprintf(names + used, sizeof names - used, "%s%.255s",
                                  used > 0 ? ", " : "", run.lookup[k].host);
            used += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        char label[320];
        label_of(run.lookup[m.name].host, &m.addresses, label, sizeof label);
        os_warnx("%s: also named %s: asked once", label, names);
    }
}

// The names still being looked up, as the sources they may add: one each,
// or for a pool's as many as there is room for.
std::size_t pending_sources() {
    if (run.pending == 0)
        return 0;
    return run.pool ? sources_max - std::min(run.placed.count, sources_max) : run.pending;
}

// The placed sources of the run that are sources (not merged into
// another) and, for the decision, the names still looked up.
void count_sources(std::size_t *asked, std::size_t *outstanding) {
    *asked = *outstanding = pending_sources();
    for (std::size_t i = 0; i < run.count; i++) {
        const run_source &s = run.source[i];
        if (!s.used || s.merged)
            continue;
        ++*asked;
        if (!s.done)
            ++*outstanding;
    }
}

// --- the sources asked at once -----------------------------------------------------------


// Whether the answers in hand decide the run; the first time they do, the
// sources still outstanding get the grace.
void decide() {
    if (run.decided)
        return;
    std::array<sources_interval, sources_max> in_hand{};
    std::array<double, sources_max> round_trip{};
    std::size_t samples = 0, outstanding = 0, asked = 0;
    count_sources(&asked, &outstanding);
    for (std::size_t i = 0; i < run.count; i++) {
        const run_source &s = run.source[i];
        if (!s.used || s.merged)
            continue;
        if (s.done && s.ok) {
            round_trip[samples] = s.result.sample.round_trip;
            in_hand[samples++] = sources_interval_of(s.result);
        }
    }
    std::span hand(in_hand.data(), samples);
    if (outstanding == 0 || !sources_decided(hand, outstanding, asked, run.min_sources))
        return;
    run.decided = true;
    sources_agreement a = sources_agree(hand);
    double longest = 0;
    for (std::size_t i = 0; i < samples; i++)
        if (sources_agree_with(&a, in_hand[i]))
            longest = std::max(longest, round_trip[i]);
    double grace_ms = 1000 * std::clamp(2 * longest, decision_grace_least_s, decision_grace_most_s);
    auto whole_ms = static_cast<std::int64_t>(grace_ms);  // up to the next millisecond, without libm
    os_stop_at(os_deadline_ms(grace_ms > static_cast<double>(whole_ms) ? whole_ms + 1 : whole_ms));
}

// Under NTS, after a source's key establishment: a source whose NTP
// requests would go to the address and port of another's is that one, and
// the first name given of the two names it; else it goes on.
void after_begin(run_source *s) {
    const os_address *asked = sntp_source_asked(&s->src);
    if (asked == nullptr) {
        sntp_source_go(&s->src);
        return;
    }
    const os_address mine = *asked;
    run_source *kept = nullptr;
    for (std::size_t j = 0; j < run.count && kept == nullptr; j++) {
        run_source *o = &run.source[j];
        if (o != s && !o->merged && o->published && os_address_equal(&o->server, &mine))
            kept = o;
    }
    if (kept == nullptr) {
        s->server = mine;
        s->published = true;
        sntp_source_go(&s->src);
        return;
    }
    s->merged = true;
    sntp_source_drop(&s->src);
    if (s < kept)
        kept->named = s->src.host;
    decide();  // one source fewer to wait for
    char label[320];
    sntp_label_text(s < kept ? s->src.host : kept->src.host, &mine, label, sizeof label);
    os_hold_lines(&s->held);
    os_warnx("%s: also named %.255s: asked once", label, s < kept ? kept->src.host : s->src.host);
    os_hold_lines(nullptr);
}

// A source's query ended: its result or failure, and the decision.
void source_ended(run_source *s) {
    s->ok = sntp_source_outcome(&s->src, &s->result, &s->failure);
    s->done = true;
    s->stopped = !s->ok && os_stopped();
    decide();
}

// Asks a source: the loop drives it from its next turn on.
void start_source(run_source *s) {
    s->asked = true;
    (void)sntp_loop_add(&run.loop, &s->src, &s->held);  // at most sources_max sources
}

// --- the outcome -------------------------------------------------------------------------

// After every NTS source ended: a source that a later key establishment
// moved to another source's server counts once, as at its first key
// establishment; the one kept gives a sample when either has one.
void merge_moved() {
    std::array<const os_address *, sources_max> at{};
    std::array<std::size_t, sources_max> into{};
    for (std::size_t i = 0; i < run.count; i++) {
        const run_source &s = run.source[i];
        if (!s.merged && s.published)
            at[i] = sntp_source_asked(&s.src);
    }
    sources_merge_same(std::span(at.data(), run.count), std::span(into.data(), run.count));
    for (std::size_t j = 0; j < run.count; j++) {
        if (into[j] == j)
            continue;
        run_source *kept = &run.source[into[j]], *s = &run.source[j];
        s->merged = true;
        if (!kept->ok && s->ok) {
            kept->ok = true;
            kept->stopped = false;
            kept->result = s->result;
        }
        char label[320];
        sntp_label_text(kept->src.host, sntp_source_asked(&kept->src), label, sizeof label);
        os_warnx("%s: also named %.255s: asked once", label, s->src.host);
    }
}

// The report of one source once its query ended.
source_report report_of(const run_source *s) {
    source_report report{};
    report.host = s->named != nullptr ? s->named : s->src.host;
    report.label = s->src.label.data();
    report.status = s->ok ? source_status::agrees
                    : s->stopped ? source_status::not_needed
                                 : source_status::failed;
    report.result = s->result;
    report.failure = s->failure;
    report.have_address = true;
    if (s->ok)
        report.address = s->result.address;
    else if (const os_address *asked = sntp_source_asked(&s->src))
        report.address = *asked;
    else if (s->src.given != nullptr && s->src.given->count > 0)
        report.address = s->src.given->item[0];
    else
        report.have_address = false;
    return report;
}

}  // namespace

namespace {

// The lines of the sources that failed or were not needed, in order.
void warn_failures(const sources_outcome *out) {
    for (const source_report &s : out->sources.items()) {
        if (s.status == source_status::failed) {
            os_fail_warn(&s.failure, s.label);
        } else if (s.status == source_status::not_needed) {
            // A name still looked up says so; the others the same words.
            os_failure f{};
            os_failx(&f, "not needed: the others agreed first");
            os_fail_warn(s.failure.subject != nullptr ? &s.failure : &f, s.label);
        }
    }
}

// The lines of the sources outside the agreement, or of every source when
// no group is the single largest.
void warn_outside(const sources_outcome *out) {
    for (const source_report &s : out->sources.items()) {
        if (s.status == source_status::disagrees)
            os_warnx("%s: outside the agreed time: offset %.6f seconds, error bound %.6f seconds",
                     s.label, s.result.sample.offset, s.result.sample.error);
        else if (s.status == source_status::tied)
            os_warnx("%s: no single largest group: offset %.6f seconds, error bound %.6f seconds",
                     s.label, s.result.sample.offset, s.result.sample.error);
    }
}

// The outcome of one source that gave its sample.
void outcome_of_one(run_source *s, sources_outcome *out) {
    s->ok = true;
    (void)out->sources.push(report_of(s));
    out->measured = out->has_time = out->agreed = true;
    out->offset = s->result.sample.offset;
    out->error = s->result.sample.error;
    out->stratum = s->result.sample.stratum;
    out->address = s->result.address;
    out->root_distance = s->result.root_distance;
    out->sample_error = s->result.sample.error;
}

// One source, alone: one record on the calling thread; its failure is the
// run's refusal.
void query_alone(const sources_request *r, sources_outcome *out, timeval *new_time,
               timeval *adjustment) {
    run_source *s = &run.source[0];
    run.count = 1;
    if (r->protocol == source_protocol::nts &&
        !nts_open(r->ca_file, 1, r->state_dir, &run.state, &run.shared, &out->refusal))
        return;
    bool nts = r->protocol == source_protocol::nts;
    source_reset(s, r->host[0], r->protocol, nullptr, nullptr, r->leap_flag, false, nts || r->burst);
    sntp_source *const one[] = {&s->src};
    if (nts)
        nts_take_kept(&run.shared, one);
    bool ok = sntp_source_query(&s->src, &s->result, &out->refusal);
    if (nts) {
        nts_keep_all(&run.shared, one);
        out->denied = !ok && nts_source_refused(&s->src);
        if (out->denied) {
            s->failure = out->refusal;
            (void)out->sources.push(report_of(s));
        }
    }
    if (!ok || !ntp_offset_to_timeval(s->result.sample.offset, new_time, adjustment, &out->refusal))
        return;
    outcome_of_one(s, out);
}

// RFC 868's one source: whole seconds, no error bound, no stratum.
void query_time_protocol(const sources_request *r, sources_outcome *out, timeval *new_time,
                         timeval *adjustment) {
    run_source *s = &run.source[0];
    run.count = 1;
    source_reset(s, r->host[0], r->protocol, nullptr, nullptr, r->leap_flag);
    s->result = sntp_result{};
    if (!time_protocol_query(r->host[0], new_time, adjustment, r->leap_flag, &s->result.address,
                             &out->refusal))
        return;
    s->result.sample.offset = static_cast<double>(adjustment->tv_sec);
    s->result.sample.error = s->result.root_distance = NAN;
    outcome_of_one(s, out);
}

// The record a new source is asked in: a name's own (so that the sources
// keep the order of their names, and a kept session taken before the
// look-ups is found again), or for a pool's the next in line.
std::size_t place_for(bool pool, std::size_t name, std::size_t index) {
    return pool ? index : name;
}

// Places name k, its addresses found (null: its look-up failed with *why,
// or is no longer waited for, with stopped), and asks each new source at
// once.
void place_name(const sources_request *r, std::size_t k, const os_address_set *found,
                const os_failure *why, bool stopped) {
    std::array<run_source *, sources_max> fresh{};
    std::size_t n = 0;
    run.lookup[k].pending = false;
    run.pending--;
    fixed_list<std::size_t, sources_max> added{};
    (void)sources_place(k, found, r->pool, &run.placed, &run.left_out, &added);
    for (std::size_t nth = 0; nth < added.count; nth++) {
        std::size_t index = added.item[nth];
        std::size_t at = place_for(r->pool, k, index);
        run.source_of[index] = at;
        run.count = std::max(run.count, at + 1);
        run_source *s = &run.source[at];
        const sources_merged &m = run.placed.item[index];
        s->given = m.addresses;
        // A pool's addresses keep their sessions apart.
        source_reset(s, run.lookup[k].host, r->protocol, &s->given, &run.base, r->leap_flag,
                   r->pool);
        s->name = k;
        s->nth = nth;
        if (m.addresses.count == 0) {
            s->failure = *why;  // not asked: it has no address
            s->done = true;
            s->stopped = stopped;
        } else {
            sntp_source_relabel(&s->src, s->src.host, &s->given.item[0]);
            fresh[n++] = s;
        }
    }
    decide();  // a name fewer to wait for
    if (r->protocol == source_protocol::nts && r->pool && n > 0) {
        std::array<sntp_source *, sources_max> srcs{};
        for (std::size_t i = 0; i < n; i++)
            srcs[i] = &fresh[i]->src;
        nts_take_kept(&run.shared, std::span(srcs.data(), n));  // a pool's: by its addresses
    }
    for (std::size_t i = 0; i < n; i++)
        start_source(fresh[i]);
}

// A name whose session the state keeps: a source at once, with no look-up.
void place_kept(std::size_t k) {
    run.lookup[k].pending = false;
    run.pending--;
    (void)run.placed.push({k, {}, 0});
    run.source_of[run.placed.count - 1] = k;
    run.count = std::max(run.count, k + 1);
    run_source *s = &run.source[k];
    s->name = k;
    s->nth = 0;
    start_source(s);
}

// Starts the look-up of every name of *r still to place, queued for the
// look-up helpers; a literal, and a name no thread can be had for, is
// looked up here (bounded then only by the resolver's own time-outs) and
// placed.
void start_lookups(const sources_request *r, std::span<os_lookup *> jobs) {
    for (std::size_t k = 0; k < r->hosts; k++) {
        if (!run.lookup[k].pending)
            continue;
        // The notice is armed by the first name that needs a thread: a
        // run of literal addresses (or kept sessions) has none.
        if (!is_literal(r->host[k]) && os_notice_arm()) {
            jobs[k] = os_lookup_start(r->host[k], true);
            if (jobs[k] != nullptr)
                continue;
        }
        os_address_set found{};
        os_failure f{};
        bool ok = os_lookup_all(r->host[k], true, &found, &f);
        place_name(r, k, ok ? &found : nullptr, &f, false);
        os_set_free(&found);
    }
}

// Places each name whose look-up is done.
void take_lookups(const sources_request *r, std::span<os_lookup *> jobs) {
    for (std::size_t k = 0; k < r->hosts; k++) {
        if (jobs[k] == nullptr || !os_lookup_done(jobs[k]))
            continue;
        os_address_set found{};
        os_failure f{};
        bool ok = os_lookup_take(jobs[k], r->host[k], &found, &f);
        jobs[k] = nullptr;
        place_name(r, k, ok ? &found : nullptr, &f, false);
        os_set_free(&found);
    }
}

// The run is decided, or the look-ups' bound came: each look-up still
// going on ends its name alone.
void abandon_lookups(const sources_request *r, std::span<os_lookup *> jobs, bool stopped) {
    const char *bound = os_run_bound_text();
    for (std::size_t k = 0; k < r->hosts; k++) {
        if (jobs[k] == nullptr)
            continue;
        os_lookup_abandon(jobs[k]);
        jobs[k] = nullptr;
        os_failure f{};
        if (stopped)
            os_failx(&f, "not needed: the others agreed first, its look-up still running");
        else
            os_failx(&f, "the look-up did not finish within %s s",
                     bound != nullptr && os_run_left_ms() == 0 ? bound : "15");
        f.subject = r->host[k];
        place_name(r, k, nullptr, &f, stopped);
    }
}

// The services, once, before any source begins, when a source needs them: every
// plain source, and an NTS source without a kept session (its key
// establishment and the NTP server it names). A kept session needs
// neither, and the first look-up of a run costs more than its exchange.
void look_up_services(bool nts) {
    in_port_t port = 0;
    int protocol = 0;
    os_lookup_service("ntp", "udp", proto_ntp_port, proto_udp, &port, &protocol);
    if (nts)
        os_lookup_service("ntske", "tcp", proto_ntske_port, proto_tcp, &port, &protocol);
}

// Looks up every name of *r and asks each source as soon as its name is
// placed, all of them in the engine's loop on this thread, until every
// source ended; a name still looked up when the run is decided is not
// needed, one still looked up after 15 s (or the run's bound) fails
// alone. --min-sources that asks more than there are ends the run once
// every name is placed. With services, the services are looked up once
// the look-up helpers run: the names' look-ups go on meanwhile.
void look_up_and_ask(const sources_request *r, bool services) {
    std::int64_t until = os_deadline_ms(proto_lookup_bound_ms);
    std::array<os_lookup *, sources_max> jobs{};
    start_lookups(r, std::span(jobs.data(), r->hosts));
    if (services)
        look_up_services(r->protocol == source_protocol::nts);
    bool placed_all = false;
    for (;;) {
        take_lookups(r, std::span(jobs.data(), r->hosts));
        bool waiting = std::any_of(jobs.begin(), jobs.end(), [](os_lookup *j) { return j != nullptr; });
        bool stopped = os_stopped();
        if (waiting && (stopped || os_ms_left(until) == 0 || os_run_left_ms() == 0)) {
            abandon_lookups(r, std::span(jobs.data(), r->hosts), stopped);
            waiting = false;
        }
        if (!waiting && !placed_all) {
            placed_all = true;
            if (static_cast<std::size_t>(r->min_sources) > run.placed.count)
                os_stop_at(os_deadline_ms(0));
        }
        // A queue of look-ups that has stalled gets more helpers.
        std::int64_t due = waiting ? os_lookup_tend() : -1;
        sntp_loop_event ev =
            sntp_loop_run(&run.loop, !waiting ? -1 : due < 0 ? until : std::min(until, due));
        if (ev.news == sntp_news::begun)
            after_begin(run_source_of(ev.src));
        else if (ev.news == sntp_news::ended)
            source_ended(run_source_of(ev.src));
        else if (ev.news == sntp_news::idle && !waiting)
            return;
    }
}

// The start of a run of several sources: the NTS modules and anchors, the
// leap table, the clock base, the stop, and every record afresh. False
// with out->refusal.
bool start_several(const sources_request *r, sources_outcome *out) {
    out->several = true;
    // A pool's sources are not known yet: as many as may be.
    if (r->protocol == source_protocol::nts &&
        !nts_open(r->ca_file, r->pool ? sources_max : r->hosts, r->state_dir, &run.state,
                  &run.shared, &out->refusal))
        return false;
    if (r->leap_flag)
        (void)leap_table_prepare();  // once, before the sources start
    run.min_sources = r->min_sources;
    if (!ntp_clock_now(ntp_epoch_offset, r->leap_flag, &run.base.wall, &out->refusal))
        return false;
    run.base.mono = os_monotonic_s();
    (void)os_stop_arm();  // without it the run waits for every source, as its bounds say
    run.pool = r->pool;
    run.pending = r->hosts;
    for (run_source &s : run.source)
        s.used = s.merged = s.published = s.done = s.asked = false;
    run.loop.entry.count = 0;
    run.loop.helpers = true;  // look-ups and key establishments in threads of their own
    for (std::size_t k = 0; k < r->hosts; k++)
        run.lookup[k] = {r->host[k], true};
    return true;
}

// Kept sessions (by name) are taken before any look-up: a name that has
// one is a source at once, with no look-up at all. True when every name
// has one.
bool take_kept_sessions(const sources_request *r) {
    if (r->protocol != source_protocol::nts || r->pool || run.shared.state == nullptr)
        return false;
    std::array<sntp_source *, sources_max> srcs{};
    for (std::size_t k = 0; k < r->hosts; k++) {
        source_reset(&run.source[k], r->host[k], r->protocol, nullptr, &run.base, r->leap_flag);
        srcs[k] = &run.source[k].src;
    }
    nts_take_kept(&run.shared, std::span(srcs.data(), r->hosts));
    // Only a kept session is a source yet; the others become one when
    // their names are placed (their NTS records stay with its record).
    bool all_kept = true;
    for (std::size_t k = 0; k < r->hosts; k++) {
        run.source[k].used = nts_source_kept(&run.source[k].src);
        all_kept = all_kept && run.source[k].used;
    }
    return all_kept;
}

// The sources into order, in the order of their names, a pool's addresses
// in the order of its look-up; their count. A name that led to a source
// placed by a later name gives it its name first.
std::size_t sources_in_order(std::span<run_source *, sources_max> order) {
    for (std::size_t i = 0; i < run.placed.count; i++) {
        run_source *s = &run.source[run.source_of[i]];
        if (run.placed.item[i].name != s->name) {
            s->named = run.lookup[run.placed.item[i].name].host;
            // Its lines from now on.
            sntp_source_relabel(&s->src, s->named, s->given.count > 0 ? &s->given.item[0] : nullptr);
        }
    }
    std::size_t n = 0;
    for (run_source &s : run.source)
        if (s.used)
            order[n++] = &s;
    for (std::size_t i = 1; i < n; i++)  // a few sources: by insertion
        for (std::size_t j = i; j > 0 && (order[j]->name < order[j - 1]->name ||
                                          (order[j]->name == order[j - 1]->name &&
                                           order[j]->nth < order[j - 1]->nth));
             j--)
            std::swap(order[j], order[j - 1]);
    return n;
}

// After every NTS source ended: the sessions kept, and the sources a later
// key establishment moved onto another's server merged.
void keep_sessions(std::span<run_source *const> order) {
    std::array<sntp_source *, sources_max> asked{};
    std::size_t m = 0;
    for (run_source *s : order)
        if (s->asked)
            asked[m++] = &s->src;
    nts_keep_all(&run.shared, std::span(asked.data(), m));
    merge_moved();
}

// The agreed time carried on the monotonic clock to now, against the wall
// clock read now: a step of the clock meanwhile changes nothing.
void carry_to_now(const sources_request *r, sources_outcome *out, timeval *new_time,
                  timeval *adjustment) {
    double wall = 0;
    os_failure clock{};
    if (ntp_clock_now(ntp_epoch_offset, r->leap_flag, &wall, &clock)) {
        out->offset -= sntp_clock_step(wall, os_monotonic_s(), &run.base);
        if (ntp_offset_to_timeval(out->offset, new_time, adjustment, &clock))
            return;
    }
    out->has_time = out->agreed = false;  // there is no time to set
    out->refusal = clock;
}

// The query of several sources.
void query_several(const sources_request *r, sources_outcome *out, timeval *new_time,
                   timeval *adjustment) {
    if (!start_several(r, out))
        return;
    bool nts = r->protocol == source_protocol::nts;
    bool all_kept = take_kept_sessions(r);
    for (std::size_t k = 0; k < r->hosts; k++)
        if (nts && run.source[k].used)  // a kept session
            place_kept(k);
    look_up_and_ask(r, !all_kept);
    warn_merged(&run.placed);
    if (run.left_out.count > 0)
        os_warnx("--pool: %zu more addresses left out: at most %zu sources are asked",
                 run.left_out.count, sources_max);
    os_set_free(&run.left_out);
    std::array<run_source *, sources_max> order{};
    std::span in_order(order.data(), sources_in_order(order));
    // --min-sources asks more than there are: the run ended, and says so.
    if (static_cast<std::size_t>(r->min_sources) > run.placed.count) {
        // The look-ups that failed are named first.
        for (run_source *s : in_order)
            if (s->given.count == 0 && !s->asked)
                os_fail_warn(&s->failure, s->src.label.data());
        os_failx(&out->refusal, "--min-sources %d is more than the distinct sources (%zu)",
                 r->min_sources, run.placed.count);
        return;  // not measured: the driver ends with the refusal
    }
    // Each source's lines together, in the order the sources were given,
    // whichever ended first.
    for (run_source *s : in_order)
        os_write_held(&s->held);
    if (nts)
        keep_sessions(in_order);
    for (run_source *s : in_order)
        if (!s->merged)
            (void)out->sources.push(report_of(s));  // at most sources_max
    warn_failures(out);
    sources_conclude(out, r->min_sources);
    warn_outside(out);
    if (out->has_time)
        carry_to_now(r, out, new_time, adjustment);
}

}  // namespace

void sources_query(const sources_request *r, sources_outcome *out, timeval *new_time,
                   timeval *adjustment) {
    *out = sources_outcome{};
    if (r->protocol == source_protocol::nts && !HORAL_WITH_NTS)
        nts_unavailable(&out->refusal);
    else if (r->protocol == source_protocol::time)
        query_time_protocol(r, out, new_time, adjustment);
    else if (r->hosts == 1 && !r->pool)
        query_alone(r, out, new_time, adjustment);
    else
        query_several(r, out, new_time, adjustment);
}

bool sources_check(const sources_request *r, os_failure *f) {
    if (r->protocol != source_protocol::nts)
        return true;
    if (!HORAL_WITH_NTS) {
        nts_unavailable(f);
        return false;
    }
    // Into the run's own records, as a query would load them: the
    // address-space check, AES-SIV, TLS and the anchors.
    return nts_open(r->ca_file, r->pool ? sources_max : r->hosts, nullptr, &run.state, &run.shared,
                    f);
}
