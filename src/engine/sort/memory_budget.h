// What the sort may spend beside the table: every share in one place, each
// with its reason. Every share is an upper bound: an allocation that fails
// sends its work to a slower path with the same bytes.
//
// - The sort's working memory: a tenth of the table's bytes plus 16 MiB. The
//   duplicate test and the radix sort each stay within it; the 16 MiB give
//   small tables a test of full size.
// - (key, row) entries for wide rows: 16 bytes a row, used while they stay
//   within an eighth of the table plus 16 MiB; only rows wider than the
//   exchange in place (64 bytes) are worth them.
// - The sort beside the entries: its working memory less the entries, and
//   never less than 1 MiB, which still holds the test of a small table.
// - The tree of a part's tree-driven steps: a thirteenth of the part's bytes
//   (about 2.3 keys a block, the blocks sized to that; see fast_sort.cpp).
// - A part's own duplicate test: a tenth of the part's bytes, the whole
//   table's share.
// - The index of a chain's greatest keys (greatest_keys.h): the memory of
//   the part's duplicate test, which is done by then, less the part's tree
//   (twice over for a part of half the table or more); one index a thread,
//   and never less than 64 KiB: the share of a part of a few thousand rows
//   holds no index worth building, while its chain of steps at its greatest
//   key costs a tree step each without one. 64 KiB hold some 3,800 entries;
//   on 16 threads they take 1 MiB of the working memory's 16 MiB.
// - The test's first filter: 55 % of the test's memory. The rest holds the
//   candidates, 20 bytes each (the value, a flag, up to two filter bytes and
//   up to two directory entries).
// - The test's sorted copy of the keys, for small tables: 8 bytes a key,
//   within the test's memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zav_sort {

inline std::size_t sort_memory_budget(std::int64_t table_bytes) {
    return static_cast<std::size_t>(table_bytes / 10) + (std::size_t{16} << 20);
}

inline bool entries_affordable(std::int64_t entry_bytes, std::int64_t table_bytes) {
    return entry_bytes <= table_bytes / 8 + (std::int64_t{16} << 20);
}

inline std::size_t budget_beside_entries(std::size_t budget, std::size_t entry_bytes) {
    constexpr std::size_t least = std::size_t{1} << 20;
    return budget > entry_bytes + least ? budget - entry_bytes : least;
}

inline std::size_t tree_budget(std::int64_t part_bytes) {
    return static_cast<std::size_t>(part_bytes / 13);
}

inline std::size_t part_test_budget(std::int64_t part_bytes) {
    return static_cast<std::size_t>(part_bytes / 10);
}

inline std::size_t least_lane_budget() {
    return std::size_t{64} << 10;
}

inline std::uint64_t first_filter_budget(std::size_t test_budget) {
    return std::uint64_t{test_budget} * 55 / 100;
}

} // namespace zav_sort
