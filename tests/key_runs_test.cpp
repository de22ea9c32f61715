// The merge of entries whose keys run (a tent, a V, one run) gives the keys
// in order with every entry kept, through no more room than its smaller run;
// keys that do not run, or too little room, leave it to the radix sort.
#include "engine/sort/key_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using namespace zav_sort;
using namespace zav_sort::sort_engine;

namespace {

struct RunCase {
    const char* name;
    std::vector<std::uint64_t> keys;
    std::int64_t room;
    bool merged;
};

std::vector<std::uint64_t> tent(int rise, int fall, int step_up, int step_down) {
    std::vector<std::uint64_t> k;
    for (int r = 0; r < rise; ++r)
        k.push_back(static_cast<std::uint64_t>(100 + r * step_up));
    for (int f = 0; f < fall; ++f)
        k.push_back(static_cast<std::uint64_t>(100 + (rise - 1) * step_up - f * step_down));
    return k;
}

std::vector<std::uint64_t> vee(int fall, int rise) {
    std::vector<std::uint64_t> k = tent(fall, rise, 1, 1);
    for (std::uint64_t& x : k)
        x = 1000 - x;
    return k;
}

} // namespace

TEST(KeyRuns, MergedRunsGiveTheKeysInOrderWithEveryEntry) {
    const RunCase cases[] = {
        {"rising", {1, 2, 2, 5, 9}, 0, true},
        {"falling", {9, 5, 5, 2, 1}, 0, true},
        {"one key", {4, 4, 4, 4}, 0, true},
        {"tent, short rise", tent(3, 12, 5, 1), 4, true},
        {"tent, long rise", tent(12, 3, 1, 5), 3, true},
        {"tent with ties at the peak", {1, 3, 7, 7, 7, 6, 3, 3, 0}, 4, true},
        {"V, short fall", vee(2, 9), 3, true},
        {"V, long fall", vee(9, 2), 2, true},
        {"tent, room short of its smaller run", tent(3, 12, 5, 1), 3, false},
        {"three runs", {1, 5, 2, 8}, 4, false},
        {"a stray key in a run", {1, 2, 9, 3, 4, 5}, 6, false},
    };
    for (const RunCase& c : cases) {
        const auto n = static_cast<std::int64_t>(c.keys.size());
        std::vector<OrderEntry> entries(c.keys.size() + static_cast<std::size_t>(c.room));
        for (std::int64_t r = 0; r < n; ++r)
            entries[r] = {c.keys[r], static_cast<std::uint64_t>(r)};
        ASSERT_EQ(merge_runs(entries.data(), n, c.room), c.merged) << c.name;
        if (!c.merged)
            continue;
        entries.resize(c.keys.size());
        std::vector<std::uint64_t> sorted = c.keys;
        std::sort(sorted.begin(), sorted.end());
        std::vector<bool> seen(c.keys.size());
        for (std::int64_t r = 0; r < n; ++r) {
            EXPECT_EQ(entries[r].key, sorted[r]) << c.name << " at " << r;
            ASSERT_LT(entries[r].row, c.keys.size()) << c.name;
            EXPECT_EQ(c.keys[entries[r].row], entries[r].key)
                << c.name << " row " << entries[r].row;
            EXPECT_FALSE(seen[entries[r].row]) << c.name << " row " << entries[r].row;
            seen[entries[r].row] = true;
        }
    }
}

// Whether a part's keys above a bound run, as its sample tells before the
// index is built: the keys below the bound (a chain's middle, where the
// rows from its end went) are passed over.
TEST(KeyRuns, KeysAboveABoundRunWhateverTheKeysBelowIt) {
    struct BoundCase {
        const char* name;
        std::vector<std::uint64_t> keys;
        std::uint64_t least;
        bool run;
    };
    const BoundCase cases[] = {
        {"tent with a broken middle", {5, 7, 9, 1, 0, 2, 9, 8, 6}, 5, true},
        {"the same from a lower bound", {5, 7, 9, 1, 0, 2, 9, 8, 6}, 1, false},
        {"V", {9, 7, 7, 5, 6, 8}, 0, true},
        {"three runs above the bound", {5, 9, 6, 8}, 5, false},
        {"nothing above the bound", {1, 2, 1}, 7, true},
    };
    for (const BoundCase& c : cases)
        EXPECT_EQ(keys_run_from(c.keys.data(), static_cast<std::int64_t>(c.keys.size()), c.least),
                  c.run)
            << c.name;
}
