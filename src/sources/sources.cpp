// sources.cpp: the sources of one SNTP or NTS query: one asked alone, or
// several at once, each in a thread of its own, and the agreement of their
// intervals. Relies on the SNTP client, NTS's envelope and POSIX threads.
#include "sources/sources.h"

#include "ntpleaps/ntpleaps.h"

#include <algorithm>
#include <pthread.h>

namespace {

// What one source keeps for its query: the SNTP state and, for NTS, a
// client with 90 KiB of buffers, touched only as far as they are used.
struct source_slot {
    sntp_source src;
    nts_client nts;
    host_address given;  // a pool's address
    sntp_result result;
    host_failure failure;
    bool ok;
};

// The state of the run that is not on a stack: a slot for each source (an
// NTS client is too large for a thread's stack, and every source's state
// must outlive its thread), and the NTS module and trust anchors that all
// of them share, loaded once.
struct query_state {
    std::array<source_slot, sources_max> slot;
    nts_shared shared;
};
query_state run;

constexpr std::size_t thread_stack_size = std::size_t{512} * 1024;

void slot_start(source_slot *s, const char *host, sntp_kind kind, const host_address *given) {
    s->nts.shared = &run.shared;
    sntp_source_init(&s->src, host, kind, &s->nts, given);
    s->ok = false;
}

void *source_thread(void *arg) {
    auto *s = static_cast<source_slot *>(arg);
    host_set_thread_label(s->src.label.data());
    s->ok = sntp_source_query(&s->src, &s->result, &s->failure);
    host_set_thread_label(nullptr);  // the calling thread asks one source too
    return nullptr;
}

// The look-up of one pool host, in a thread of its own.
struct pool_lookup {
    const char *host;
    host_addresses addresses;
    host_failure failure;
    bool ok;
};

void *lookup_thread(void *arg) {
    auto *p = static_cast<pool_lookup *>(arg);
    p->ok = host_lookup_addresses(p->host, &p->addresses, &p->failure);
    return nullptr;
}

// Runs work(item i) for the n items at once: the first in this thread, the
// others in a thread each; one that no thread can be had for runs here too,
// after the others have started.
template <typename Item>
void run_at_once(Item *items, std::size_t n, void *(*work)(void *)) {
    // Each thread keeps a malloc arena of its own: TLS handshakes allocate
    // throughout, and on one shared arena four of them wait on its lock.
    pthread_attr_t attr;
    (void)pthread_attr_init(&attr);
    (void)pthread_attr_setstacksize(&attr, thread_stack_size);
    std::array<pthread_t, sources_max> thread{};
    std::array<bool, sources_max> started{};
    for (std::size_t i = 1; i < n; i++)
        started[i] = pthread_create(&thread[i], &attr, work, &items[i]) == 0;
    (void)pthread_attr_destroy(&attr);
    for (std::size_t i = 0; i < n; i++)
        if (!started[i])
            (void)work(&items[i]);
    for (std::size_t i = 1; i < n; i++)
        if (started[i])
            (void)pthread_join(thread[i], nullptr);
}

// The sources of a pool: each address of each host, in look-up order, at
// most sources_max; a host without an address is a source that failed.
std::size_t pool_sources(const sources_request *r) {
    std::array<pool_lookup, sources_max> lookup{};
    for (std::size_t i = 0; i < r->hosts; i++)
        lookup[i].host = r->host[i];
    run_at_once(lookup.data(), r->hosts, lookup_thread);
    std::size_t n = 0, dropped = 0;
    for (std::size_t i = 0; i < r->hosts; i++) {
        const pool_lookup &p = lookup[i];
        if (!p.ok) {
            if (n == sources_max) {
                dropped++;
                continue;
            }
            source_slot *s = &run.slot[n++];
            slot_start(s, p.host, r->kind, nullptr);
            s->failure = p.failure;  // not asked: it has no address
            continue;
        }
        for (const host_address &a : p.addresses.items()) {
            if (n == sources_max) {
                dropped++;
                continue;
            }
            source_slot *s = &run.slot[n++];
            s->given = a;
            slot_start(s, p.host, r->kind, &s->given);
            s->ok = true;  // to be asked
        }
    }
    if (dropped > 0)
        host_warnx("--pool: %zu more addresses left out: at most %zu sources are asked", dropped,
                   sources_max);
    return n;
}

// The report of one source once its query ended.
source_report report_of(const source_slot *s) {
    source_report report{};
    report.host = s->src.host;
    report.label = s->src.label.data();
    report.status = s->ok ? source_status::agrees : source_status::failed;
    report.result = s->result;
    report.failure = s->failure;
    report.have_address = true;
    if (s->ok)
        report.address = s->result.address;
    else if (s->src.server.address.count > s->src.sampling.index)
        report.address = s->src.server.address.item[s->src.sampling.index];
    else if (s->src.given != nullptr)
        report.address = *s->src.given;
    else
        report.have_address = false;
    return report;
}

// The agreement of the sources that gave a sample, and what it allows.
void agree(const sources_request *r, sources_outcome *out) {
    std::array<sources_interval, sources_max> interval{};
    std::size_t succeeded = 0;
    for (const source_report &s : out->sources.items()) {
        if (s.status != source_status::failed)
            interval[succeeded++] = {s.result.offset - s.result.error,
                                     s.result.offset + s.result.error};
    }
    out->measured = succeeded > 0;
    sources_agreement a = sources_agree(std::span(interval.data(), succeeded));
    std::size_t needed = sources_needed(out->sources.count, succeeded, r->min_sources);
    out->has_time = a.unique && a.count > 0;
    out->agreed = out->has_time && a.count >= needed;
    double best_error = 0;
    for (std::size_t i = 0; i < out->sources.count; i++) {
        source_report &s = out->sources.item[i];
        if (s.status == source_status::failed)
            continue;
        sources_interval mine{s.result.offset - s.result.error, s.result.offset + s.result.error};
        if (a.unique && !sources_agree_with(&a, mine)) {
            s.status = source_status::disagrees;
            continue;
        }
        if (out->stratum == 0 || s.result.error < best_error) {
            best_error = s.result.error;
            out->stratum = s.result.stratum;
            out->address = s.result.address;
        }
    }
    out->offset = (a.low + a.high) / 2;
    out->error = (a.high - a.low) / 2;
    if (out->agreed)
        return;
    if (a.count >= needed)
        host_failx(&out->refusal,
                   "Sources do not agree: %zu of %zu agree on each of two different times",
                   a.count, out->sources.count);
    else
        host_failx(&out->refusal, "Not enough sources agree: %zu of %zu, at least %zu needed",
                   a.count, out->sources.count, needed);
}

// The query of one source, alone: as today, every failure ends the run.
void query_one(const sources_request *r, sources_outcome *out, timeval *new_time,
               timeval *adjustment) {
    source_slot *s = &run.slot[0];
    if (r->kind == sntp_kind::plain) {
        sntp_source_init(&s->src, r->host[0], sntp_kind::plain, nullptr, nullptr);
        sntp_query(r->host[0], new_time, adjustment, r->leap_flag, &s->result);
    } else {
        nts_open(r->ca_file, &run.shared);
        leap_correction_enabled = r->leap_flag;
        slot_start(s, r->host[0], sntp_kind::nts, nullptr);
        if (!sntp_source_query(&s->src, &s->result, &s->failure))
            host_fail_exit(&s->failure);
        ntp_offset_to_timeval(s->result.offset, new_time, adjustment);
    }
    s->ok = true;
    (void)out->sources.push(report_of(s));
    out->measured = out->has_time = out->agreed = true;
    out->offset = s->result.offset;
    out->error = s->result.error;
    out->stratum = s->result.stratum;
    out->address = s->result.address;
}

}  // namespace

void sources_query(const sources_request *r, sources_outcome *out, timeval *new_time,
                   timeval *adjustment) {
    *out = sources_outcome{};
    if (r->hosts == 1 && !r->pool) {
        query_one(r, out, new_time, adjustment);
        return;
    }
    leap_correction_enabled = r->leap_flag;
    if (r->kind == sntp_kind::nts)
        nts_open(r->ca_file, &run.shared);
    if (r->leap_flag)
        (void)leap_table_prepare();  // once, before the sources start
    std::size_t n = r->hosts;
    if (r->pool) {
        n = pool_sources(r);
        if (static_cast<std::size_t>(r->min_sources) > n)
            host_errx(1, "--min-sources %d is more than the sources of the pool (%zu)",
                      r->min_sources, n);
    } else {
        for (std::size_t i = 0; i < n; i++) {
            slot_start(&run.slot[i], r->host[i], r->kind, nullptr);
            run.slot[i].ok = true;
        }
    }
    // The sources still to be asked, each in a thread of its own.
    std::array<source_slot *, sources_max> asked{};
    std::size_t to_ask = 0;
    for (std::size_t i = 0; i < n; i++)
        if (run.slot[i].ok)
            asked[to_ask++] = &run.slot[i];
    run_at_once(asked.data(), to_ask, [](void *arg) {
        return source_thread(*static_cast<source_slot **>(arg));
    });
    for (std::size_t i = 0; i < n; i++) {
        (void)out->sources.push(report_of(&run.slot[i]));  // n is at most sources_max
        if (!run.slot[i].ok)
            host_fail_warn(&run.slot[i].failure, run.slot[i].src.label.data());
    }
    agree(r, out);
    for (const source_report &s : out->sources.items()) {
        if (s.status == source_status::disagrees)
            host_warnx("%s: outside the agreed time: offset %.6f seconds, error bound %.6f seconds",
                       s.label, s.result.offset, s.result.error);
    }
    if (out->has_time)
        ntp_offset_to_timeval(out->offset, new_time, adjustment);
}

sources_agreement sources_agree(std::span<const sources_interval> in) {
    // The ends of every interval, sorted; at equal values a start comes
    // before an end, so that intervals that only touch share the point.
    struct edge {
        double at;
        int step;  // +1 a start, -1 an end
    };
    std::array<edge, 2 * sources_max> edges{};
    std::size_t n = std::min(in.size(), sources_max);
    for (std::size_t i = 0; i < n; i++) {
        edges[2 * i] = {in[i].low, +1};
        edges[2 * i + 1] = {in[i].high, -1};
    }
    std::sort(edges.begin(), edges.begin() + static_cast<long>(2 * n),
              [](const edge &x, const edge &y) { return x.at < y.at || (x.at == y.at && x.step > y.step); });
    sources_agreement a{0, false, 0.0, 0.0};
    int count = 0;
    for (std::size_t i = 0; i < 2 * n; i++) {
        count += edges[i].step;
        // A start followed by an end: a region that count intervals share.
        if (edges[i].step < 0 || edges[i + 1].step > 0)
            continue;
        auto c = static_cast<std::size_t>(count);
        if (c > a.count)
            a = {c, true, edges[i].at, edges[i + 1].at};
        else if (c == a.count)
            a.unique = false;
    }
    return a;
}

bool sources_agree_with(const sources_agreement *a, sources_interval i) {
    return i.low <= a->low && i.high >= a->high;
}

std::size_t sources_needed(std::size_t asked, std::size_t succeeded, int min_sources) {
    std::size_t least = min_sources > 0 ? static_cast<std::size_t>(min_sources) : asked / 2 + 1;
    return std::max(least, succeeded / 2 + 1);
}
