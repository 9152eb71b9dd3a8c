// The agreement of several sources: the largest set of intervals that share
// a point, whether it is the only one of its size, and its intersection.
#include "sources/sources.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

TEST(SourcesAgree, LargestSetAndItsIntersection) {
    // Intervals as (offset, error bound); the set expected by index.
    using sample = std::pair<double, double>;
    const struct {
        const char *name;
        std::vector<sample> samples;
        std::size_t count;
        bool unique;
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
    };
    for (const auto &c : cases) {
        std::vector<sources_interval> in;
        for (auto [offset, error] : c.samples)
            in.push_back({offset - error, offset + error});
        sources_agreement a = sources_agree(in);
        EXPECT_EQ(c.count, a.count) << c.name;
        EXPECT_EQ(c.unique, a.unique) << c.name;
        if (!c.unique)
            continue;
        EXPECT_EQ(c.low, a.low) << c.name;
        EXPECT_EQ(c.high, a.high) << c.name;
        for (std::size_t i = 0; i < in.size(); i++)
            EXPECT_EQ(c.members[i], sources_agree_with(&a, in[i])) << c.name << ", source " << i;
    }
}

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
