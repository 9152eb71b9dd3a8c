// The agreement of several sources: the largest set of intervals that share
// a point, whether it is the only one of its size, and its intersection.
#include "sources/sources.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <algorithm>
#include <net/if.h>
#include <random>
#include <string>
#include <vector>

namespace {

// A sample of offset seconds with its sampling error bound, root delay and
// root dispersion, as the interval the agreement takes: offset plus and
// minus its root distance.
sources_interval of(double offset, double error, double root_delay = 0,
                    double root_dispersion = 0) {
    // The root distance is half the width of the interval, so a larger delay or dispersion makes
    // it easier for two sources to overlap.
    double rd = sntp_root_distance(error, root_delay, root_dispersion);
    return {offset - rd, offset + rd};
}

// Intervals are closed, so [0.5, 1.5] and [1.5, 2.5] share the point 1.5 and count as two. The
// largest set must also lie in one place: [-10, 10] meets both [-10, -9] and [9, 10], which gives
// two regions of two and no unique answer.
TEST(SourcesAgree, LargestSetAndItsIntersection) {
    // Intervals as (offset, error bound); the set expected by index.
    using sample = std::pair<double, double>;
    const struct {
        const char *name;
        std::vector<sample> samples;
        std::size_t count;
        // False when another region reaches the same count, and also when there are no intervals.
        bool unique;
        // Compared for exact equality, so the bounds are binary fractions or are written as the
        // subtraction that yields them, such as 0.004 - 0.015 rather than -0.011.
        double low, high;
        std::vector<bool> members;
    } cases[] = {
        {"all agree", {{2.5, 0.25}, {2.5, 0.125}, {2.625, 0.25}}, 3, true, 2.375, 2.625,
         {true, true, true}},
        {"one falseticker of 3", {{2.5, 0.25}, {60.0, 0.25}, {2.5, 0.125}}, 2, true, 2.375, 2.625,
         {true, false, true}},
        {"one falseticker of 4", {{2.5, 0.25}, {2.5, 0.25}, {60.0, 0.25}, {2.75, 0.25}}, 3, true,
         2.5, 2.75, {true, true, false, true}},
        {"two against two", {{2.5, 0.25}, {60.0, 0.25}, {2.5, 0.25}, {60.0, 0.25}}, 2, false, 2.25,
         2.75, {true, false, true, false}},
        {"touching intervals share their point", {{1.0, 0.5}, {2.0, 0.5}}, 2, true, 1.5, 1.5,
         {true, true}},
        {"one inside another", {{0.0, 4.0}, {1.0, 0.5}}, 2, true, 0.5, 1.5, {true, true}},
        {"identical intervals", {{3.0, 0.25}, {3.0, 0.25}, {3.0, 0.25}}, 3, true, 2.75, 3.25,
         {true, true, true}},
        {"two regions of the same count", {{0.0, 10.0}, {-9.5, 0.5}, {9.5, 0.5}}, 2, false, -10.0,
         -9.0, {false, false, false}},
        {"a single source", {{-7.25, 0.125}}, 1, true, -7.375, -7.125, {true}},
        {"none", {}, 0, false, 0.0, 0.0, {}},
        // Root distances: 10 ms of root delay and of dispersion each, 2 ms
        // apart; and 0.5 s of dispersion 10 ms apart.
        {"LAN servers 2 ms apart", {{0.0, 0.015}, {0.002, 0.015}, {0.004, 0.015}}, 3, true,
         0.004 - 0.015, 0.015, {true, true, true}},
        {"0.5 s of dispersion, 10 ms apart", {{0.0, 0.5}, {0.01, 0.5}, {0.02, 0.5}}, 3, true,
         0.02 - 0.5, 0.5, {true, true, true}},
        {"two groups of the same size, 10 ms wide", {{0.0, 0.01}, {0.005, 0.01}, {60.0, 0.01},
         {60.005, 0.01}}, 2, false, 0.0, 0.0, {false, false, false, false}},
    };
    for (const auto &c : cases) {
        std::vector<sources_interval> in;
        for (auto [offset, error] : c.samples)
            in.push_back({offset - error, offset + error});
        sources_agreement a = sources_agree(in);
        EXPECT_EQ(c.count, a.count) << c.name;
        EXPECT_EQ(c.unique, a.unique) << c.name;
        // Without a unique set there is no one intersection to check, so the bounds and members
        // given in such rows are not compared.
        if (!c.unique)
            continue;
        EXPECT_EQ(c.low, a.low) << c.name;
        EXPECT_EQ(c.high, a.high) << c.name;
        // Membership is asked afterwards, interval by interval, against the finished agreement:
        // [59.75, 60.25] lies outside [2.375, 2.625] and is no member.
        for (std::size_t i = 0; i < in.size(); i++)
            EXPECT_EQ(c.members[i], sources_agree_with(&a, in[i])) << c.name << ", source " << i;
    }
}

TEST(SourcesAgree, RootDistanceWidensTheSamplingBound) {
    // Round trips of 40 us cannot hold servers 2 ms apart; their root
    // distances (10 ms of root delay and dispersion) can.
    std::vector<sources_interval> bare = {of(0.0, 0.00004), of(0.002, 0.00004), of(0.004, 0.00004)};
    // Half-widths of 40 us leave gaps between offsets 2 ms apart, so no point lies in more than
    // one interval.
    EXPECT_EQ(1u, sources_agree(bare).count);
    std::vector<sources_interval> lan = {of(0.0, 0.00004, 0.01, 0.01),
                                         of(0.002, 0.00004, 0.01, 0.01),
                                         of(0.004, 0.00004, 0.01, 0.01)};
    sources_agreement a = sources_agree(lan);
    EXPECT_EQ(3u, a.count);
    EXPECT_TRUE(a.unique);
    // The intersection runs from the last interval's low end, 0.004 - rd, to the first one's high
    // end, rd. Its middle is 0.002 whatever the root distance rd is.
    EXPECT_DOUBLE_EQ(0.002, (a.low + a.high) / 2);
}

TEST(SourcesDecided, WhatTheOutstandingCouldChange) {
    using sample = std::pair<double, double>;
    const struct {
        const char *name;
        std::vector<sample> in_hand;
        std::size_t outstanding, asked;
        int min_sources;
        bool decided;
    } cases[] = {
        {"three agree, one silent", {{0, 0.01}, {0, 0.01}, {0.001, 0.01}}, 1, 4, 0, true},
        {"two agree of three", {{0, 0.01}, {0, 0.01}}, 1, 3, 0, true},
        {"two of three, three needed", {{0, 0.01}, {0, 0.01}}, 1, 3, 3, false},
        {"two agree, two outstanding of four", {{0, 0.01}, {0, 0.01}}, 2, 4, 0, false},
        {"two agree, one other, one outstanding", {{0, 0.01}, {0, 0.01}, {60, 0.01}}, 1, 4, 0, false},
        {"five against two, one outstanding", {{0, 0.01}, {0, 0.01}, {0, 0.01}, {0, 0.01},
         {0, 0.01}, {60, 0.01}, {60, 0.01}}, 1, 8, 0, true},
        {"five against two, three outstanding", {{0, 0.01}, {0, 0.01}, {0, 0.01}, {0, 0.01},
         {0, 0.01}, {60, 0.01}, {60, 0.01}}, 3, 10, 0, false},
        {"a tie in hand", {{0, 0.01}, {60, 0.01}}, 1, 3, 0, false},
        {"one in hand of two", {{0, 0.01}}, 1, 2, 0, false},
        {"one of two, one needed", {{0, 0.01}}, 1, 2, 1, false},
        {"nothing in hand", {}, 2, 2, 0, false},
        {"the others apart", {{0, 0.01}, {0, 0.01}, {0, 0.01}, {0, 0.01}, {0, 0.01}, {30, 0.01},
         {60, 0.01}}, 1, 8, 0, true},
        // A and A2 are wide enough to hold -0.9 and +1.1: the two still out
        // at +1.1 would join them and D to outvote the group at -0.9.
        {"seven servers, two wide, two out", {{0, 1.4}, {0.1, 1.4}, {-0.9, 0.1}, {-0.9, 0.05},
         {1.1, 0.1}}, 2, 7, 0, false},
        {"seven servers, one out", {{0, 1.4}, {0.1, 1.4}, {-0.9, 0.1}, {-0.9, 0.05},
         {1.1, 0.1}, {1.1, 0.05}}, 1, 7, 0, false},
        {"four agree narrowly, two wide, one out", {{0, 1.4}, {0.1, 1.4}, {-0.9, 0.1},
         {-0.9, 0.05}, {-0.9, 0.05}, {-0.9, 0.05}}, 1, 7, 0, true},
    };
    for (const auto &c : cases) {
        std::vector<sources_interval> in;
        for (auto [offset, rd] : c.in_hand)
            in.push_back({offset - rd, offset + rd});
        EXPECT_EQ(c.decided, sources_decided(in, c.outstanding, c.asked, c.min_sources)) << c.name;
    }
}

// The certainty the early decision claims, over random interval sets and
// orders of arrival: whenever the answers in hand decide, the decision with
// every answer in sets a time within the intervals of more than half of
// the early agreeing group, or refuses only for a tie of regions that each
// hold more than half of it.
TEST(SourcesDecided, NoLaterAnswerOverturnsIt) {
    std::mt19937 rng(868);
    // Offsets on a coarse grid, so that intervals touch and tie often.
    std::uniform_int_distribution<int> offset(-4, 4), width(0, 6), count(2, 8);
    // The regions that count intervals hold, count the largest: each is an
    // end or the middle between two ends.
    auto largest_regions = [](const std::vector<sources_interval> &in) {
        std::vector<double> ends;
        for (const auto &i : in) {
            ends.push_back(i.low);
            ends.push_back(i.high);
        }
        std::sort(ends.begin(), ends.end());
        std::vector<double> points = ends;
        for (std::size_t i = 0; i + 1 < ends.size(); i++)
            points.push_back((ends[i] + ends[i + 1]) / 2);
        std::size_t most = 0;
        std::vector<double> at;
        for (double x : points) {
            std::size_t c = 0;
            for (const auto &i : in)
                c += i.low <= x && x <= i.high ? 1 : 0;
            if (c > most)
                at.clear();
            if (c >= most) {
                most = c;
                at.push_back(x);
            }
        }
        return at;
    };
    int decided_early = 0;
    for (int round = 0; round < 20000; round++) {
        std::size_t n = static_cast<std::size_t>(count(rng));
        std::vector<sources_interval> all;
        for (std::size_t i = 0; i < n; i++) {
            double mid = offset(rng) * 0.5, half = width(rng) * 0.25 + 0.05;
            all.push_back({mid - half, mid + half});
        }
        for (std::size_t arrived = 1; arrived < n; arrived++) {
            std::vector<sources_interval> hand(all.begin(), all.begin() + static_cast<long>(arrived));
            if (!sources_decided(hand, n - arrived, n, 0))
                continue;
            decided_early++;
            sources_agreement early = sources_agree(hand);
            std::vector<sources_interval> group;
            for (const auto &i : hand)
                if (sources_agree_with(&early, i))
                    group.push_back(i);
            sources_agreement final_ = sources_agree(all);
            ASSERT_GE(final_.count, sources_needed(n, n, 0)) << round;
            for (double x : largest_regions(all)) {
                std::size_t holding = 0;
                for (const auto &i : group)
                    holding += i.low <= x && x <= i.high ? 1 : 0;
                ASSERT_GT(2 * holding, group.size())
                    << "round " << round << ": " << arrived << " of " << n << " in hand";
            }
            break;
        }
    }
    EXPECT_GT(decided_early, 1000) << "the property was seen at work";
}

TEST(SourcesConclude, BestByRootDistanceAndTies) {
    auto report = [](double offset, double error, double rd, std::uint8_t stratum, const char *ip) {
        source_report s{};
        s.status = source_status::agrees;
        s.result.sample.offset = s.result.sample.base_offset = offset;
        s.result.sample.error = error;
        s.result.root_distance = rd;
        s.result.sample.stratum = stratum;
        auto *v4 = reinterpret_cast<sockaddr_in *>(&s.result.address.addr);
        v4->sin_family = AF_INET;
        inet_pton(AF_INET, ip, &v4->sin_addr);
        s.result.address.len = sizeof *v4;
        return s;
    };
    // The smallest sampling bound is not the smallest root distance; a
    // stratum-0 source (a reference clock's) can be the best.
    sources_outcome out{};
    (void)out.sources.push(report(0.0, 0.0001, 0.05, 2, "192.0.2.1"));
    (void)out.sources.push(report(0.001, 0.0005, 0.002, 0, "192.0.2.2"));
    (void)out.sources.push(report(60.0, 0.0001, 0.05, 1, "192.0.2.3"));
    sources_conclude(&out, 0);
    EXPECT_TRUE(out.agreed);
    EXPECT_EQ(0, out.stratum);
    char text[INET6_ADDRSTRLEN] = "";
    os_address_text(&out.address, text, sizeof text);
    EXPECT_STREQ("192.0.2.2", text);
    EXPECT_EQ(source_status::disagrees, out.sources.item[2].status);
    EXPECT_DOUBLE_EQ(0.002, out.error);  // half the width of 0.001 +- 0.002 within 0 +- 0.05
    // Two groups of one: every source is tied, none agrees.
    sources_outcome tie{};
    (void)tie.sources.push(report(0.0, 0.0001, 0.001, 2, "192.0.2.1"));
    (void)tie.sources.push(report(60.0, 0.0001, 0.001, 2, "192.0.2.3"));
    sources_conclude(&tie, 0);
    EXPECT_FALSE(tie.has_time);
    EXPECT_FALSE(tie.agreed);
    EXPECT_EQ(source_status::tied, tie.sources.item[0].status);
    EXPECT_EQ(source_status::tied, tie.sources.item[1].status);
    EXPECT_STREQ("Not enough sources agree: 1 of 2, at least 2 needed", tie.refusal.text.data());
}

// An address for the merge, port 0 as a look-up leaves it.
os_address address(const char *text) {
    os_address_set set{};
    os_failure f{};
    EXPECT_TRUE(os_lookup_all(text, true, &set, &f)) << text;
    os_address a = set.item[0];
    os_set_free(&set);
    return a;
}

// A source moved by a later key establishment to a server another source
// asks is that one: the earliest keeps the vote. (chronyd's key
// establishment never names another server, so only here.)
TEST(SourcesMerge, OneVoteForAServerReachedLater) {
    auto v4 = [](const char *text, std::uint16_t port) {
        os_address a{};
        auto *sin = reinterpret_cast<sockaddr_in *>(&a.addr);
        sin->sin_family = AF_INET;
        inet_pton(AF_INET, text, &sin->sin_addr);
        sin->sin_port = htons(port);
        a.len = sizeof *sin;
        return a;
    };
    os_address a = v4("192.0.2.1", 123), b = v4("192.0.2.2", 123), a_other = v4("192.0.2.1", 124);
    const struct {
        const char *name;
        std::vector<const os_address *> at;
        std::vector<std::size_t> into;
    } cases[] = {
        {"all apart", {&a, &b, &a_other}, {0, 1, 2}},
        {"the third moved to the first's", {&a, &b, &a}, {0, 1, 0}},
        {"a source without a server keeps none", {nullptr, &a, &a}, {0, 1, 1}},
        {"three on one", {&b, &b, &b}, {0, 0, 0}},
    };
    for (const auto &c : cases) {
        std::vector<std::size_t> into(c.at.size(), 99);
        sources_merge_same(c.at, into);
        EXPECT_EQ(c.into, into) << c.name;
    }
}

TEST(SourcesMerge, OneSourcePerAddress) {
    const unsigned lo = if_nametoindex("lo");
    const std::string scope_by_number = "fe80::1%" + std::to_string(lo);
    const struct {
        const char *name;
        bool pool;
        std::vector<std::vector<std::string>> names;  // each name's addresses; empty: failed
        std::vector<std::pair<std::size_t, std::uint32_t>> sources;  // name kept, names merged
        std::size_t left_out;
    } cases[] = {
        {"the operand and a --server", false, {{"192.0.2.1"}, {"192.0.2.1"}}, {{0, 2}}, 0},
        {"a name sharing one of its addresses", false, {{"192.0.2.1", "192.0.2.2"}, {"192.0.2.9"},
         {"192.0.2.2", "192.0.2.3"}}, {{0, 4}, {1, 0}}, 0},
        {"IPv4-mapped is the IPv4 address", false, {{"192.0.2.1"}, {"::ffff:192.0.2.1"}},
         {{0, 2}}, 0},
        {"a scope by name and by number", false, {{"fe80::1%lo"}, {scope_by_number}}, {{0, 2}}, 0},
        {"another scope is another address", false, {{"fe80::1%lo"}, {"fe80::1"}},
         {{0, 0}, {1, 0}}, 0},
        {"a failed name is a source", false, {{}, {"192.0.2.1"}}, {{0, 0}, {1, 0}}, 0},
        {"a pool's addresses, one shared", true, {{"192.0.2.1", "192.0.2.2"}, {"192.0.2.2"}},
         {{0, 0}, {0, 2}}, 0},
        {"a pool name given twice", true, {{"192.0.2.1"}, {"192.0.2.1"}}, {{0, 2}}, 0},
        {"a pool beyond eight, counted once", true,
         {{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "192.0.2.6",
           "192.0.2.7", "192.0.2.8", "192.0.2.9", "192.0.2.10"}, {"192.0.2.10", "192.0.2.11"}},
         {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, 3},
    };
    for (const auto &c : cases) {
        std::vector<os_address_set> sets(c.names.size());
        std::vector<sources_name> names;
        for (std::size_t k = 0; k < c.names.size(); k++) {
            for (const std::string &a : c.names[k])
                (void)os_set_add(&sets[k], address(a.c_str()));
            names.push_back({"name", c.names[k].empty() ? nullptr : &sets[k]});
        }
        sources_merged_list out{};
        std::uint32_t unplaced = 0;
        EXPECT_EQ(c.left_out, sources_merge(names, c.pool, &out, &unplaced)) << c.name;
        ASSERT_EQ(c.sources.size(), out.count) << c.name;
        for (std::size_t i = 0; i < out.count; i++) {
            EXPECT_EQ(c.sources[i].first, out.item[i].name) << c.name << ", source " << i;
            EXPECT_EQ(c.sources[i].second, out.item[i].also) << c.name << ", source " << i;
        }
        EXPECT_EQ(0u, unplaced) << c.name;
        for (os_address_set &set : sets)
            os_set_free(&set);
    }
}

// With no minimum the need is a majority of those asked, asked / 2 + 1, however few answered: four
// asked and two answered still need three. With a minimum it is the larger of that minimum and a
// majority of those that answered: a minimum of 1 needs five when eight answered, but two when two
// did.
TEST(SourcesAgree, HowManyMustAgree) {
    // (asked, gave a sample, --min-sources or 0, needed)
    const struct { std::size_t asked, succeeded; int min_sources; std::size_t needed; } cases[] = {
        {1, 1, 0, 1}, {2, 2, 0, 2}, {3, 3, 0, 2}, {3, 2, 0, 2}, {4, 4, 0, 3}, {4, 2, 0, 3},
        {8, 3, 0, 5}, {3, 2, 3, 3}, {8, 8, 1, 5}, {8, 2, 1, 2}, {8, 8, 8, 8},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.needed, sources_needed(c.asked, c.succeeded, c.min_sources))
            << c.asked << " asked, " << c.succeeded << " answered, min " << c.min_sources;
}

}  // namespace
