// agreement.cpp: the agreement of several sources, pure: the largest set
// of intervals that share a point, how many must agree, whether the
// answers in hand decide the run for certain, and the verdict on every
// source's report.
#include "sources/sources.h"

#include <algorithm>
#include <array>

sources_interval sources_interval_of(const sntp_result &r) {
    return {r.sample.base_offset - r.root_distance, r.sample.base_offset + r.root_distance};
}

bool sources_have_sample(const source_report &s) {
    return s.status != source_status::failed && s.status != source_status::not_needed;
}

void sources_conclude(sources_outcome *out, int min_sources) {
    std::array<sources_interval, sources_max> interval{};
    std::size_t succeeded = 0;
    for (const source_report &s : out->sources.items())
        if (sources_have_sample(s))
            interval[succeeded++] = sources_interval_of(s.result);
    out->measured = succeeded > 0;
    sources_agreement a = sources_agree(std::span(interval.data(), succeeded));
    std::size_t needed = sources_needed(out->sources.count, succeeded, min_sources);
    out->has_time = a.unique && a.count > 0;
    out->agreed = out->has_time && a.count >= needed;
    bool have_best = false;
    double best_distance = 0;
    for (std::size_t i = 0; i < out->sources.count; i++) {
        source_report &s = out->sources.item[i];
        if (!sources_have_sample(s))
            continue;
        if (!a.unique) {
            s.status = source_status::tied;
            continue;
        }
        if (!sources_agree_with(&a, sources_interval_of(s.result))) {
            s.status = source_status::disagrees;
            continue;
        }
        if (!have_best || s.result.root_distance < best_distance) {
            have_best = true;
            best_distance = s.result.root_distance;
            out->stratum = s.result.sample.stratum;
            out->address = s.result.address;
            out->root_distance = s.result.root_distance;
            out->sample_error = s.result.sample.error;
        }
    }
    out->offset = (a.low + a.high) / 2;
    out->error = (a.high - a.low) / 2;
    if (out->agreed)
        return;
    if (a.count >= needed)
        os_failx(&out->refusal,
                 "Sources do not agree: %zu of %zu agree on each of two different times",
                 a.count, out->sources.count);
    else
        os_failx(&out->refusal, "Not enough sources agree: %zu of %zu, at least %zu needed",
                 a.count, out->sources.count, needed);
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

bool sources_decided(std::span<const sources_interval> in_hand, std::size_t outstanding,
                     std::size_t asked, int min_sources) {
    sources_agreement a = sources_agree(in_hand);
    if (!a.unique || a.count == 0 ||
        a.count < sources_needed(asked, in_hand.size() + outstanding, min_sources))
        return false;
    // Whatever the outstanding answer, the final largest region must lie
    // within more than half of the agreeing group's intervals. The worst
    // the outstanding can do is to hold, all of them, one point x: so the
    // run waits while some point that at most half of the group holds is
    // held by so many of the answers in hand that the outstanding would
    // make it a region as large as the group's. Counts change only at the
    // intervals' ends: each end and each point between two ends tells.
    std::size_t n = std::min(in_hand.size(), sources_max);
    std::array<double, 2 * sources_max> ends{};
    for (std::size_t i = 0; i < n; i++) {
        ends[2 * i] = in_hand[i].low;
        ends[2 * i + 1] = in_hand[i].high;
    }
    std::sort(ends.begin(), ends.begin() + static_cast<long>(2 * n));
    auto worst_at = [&](double x) {
        std::size_t holding = 0, members = 0;
        for (std::size_t i = 0; i < n; i++) {
            if (in_hand[i].low > x || in_hand[i].high < x)
                continue;
            holding++;
            if (sources_agree_with(&a, in_hand[i]))
                members++;
        }
        return 2 * members <= a.count ? holding : 0;
    };
    std::size_t worst = 0;  // a point no answer in hand holds
    for (std::size_t i = 0; i < 2 * n; i++) {
        worst = std::max(worst, worst_at(ends[i]));
        if (i + 1 < 2 * n && ends[i + 1] > ends[i])
            worst = std::max(worst, worst_at(ends[i] + (ends[i + 1] - ends[i]) / 2));
    }
    return worst + outstanding < a.count;
}
