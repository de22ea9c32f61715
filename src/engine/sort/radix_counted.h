// The radix sort's first split counted beforehand (see radix_sort.h): planned
// by the sort's own rules, its buckets counted by a pass that reads every key
// anyway (the duplicate test's last), so that the sort only moves the rows.
#pragma once

#include "engine/sort/radix_serial.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace zav_sort {

namespace radix_detail {

// Every thread fills a stripe of every bucket, and the more stripes,
// the more scattered the writes: by cells, about 8192 / threads buckets
// (2048 up to 4 threads). Their larger buckets cost each thread more
// afterwards, but on many threads that work is hidden by the writing of
// the table, while the scattered writes of the split are not.
template <class Key> int shared_per_bucket(int threads) {
    return std::max(CellPlan<Key>::sample_per_bucket, 2 * threads);
}

// The first split of rows lo..hi-1, planned before the sort so that a pass
// that reads every key anyway (the duplicate test's last; see NoKeyCount in
// distinct_keys.h) counts its buckets. It is planned from the same bounds and
// sample, by the same rules, as the sort would plan it, for a split by all
// threads (SharedSplit::split) or by one (sort_span), so its counts are the
// ones the sort would take.
template <class K> struct CountedSplit {
    using Key = typename K::Key;
    K keys; // of the carrier to be sorted
    std::int64_t lo;
    std::int64_t hi;
    int threads;
    CellPlan<Key> cells{};
    bool shared = false; // planned for a split by all threads
    bool by_cells = false;
    Digit<Key> digit{};
    CellGroups<Key> groups{};
    std::mutex merge{};
    std::int64_t counts[max_buckets] = {};
    bool counted = false; // every row was counted

    int buckets() const { return by_cells ? groups.buckets() : digit.buckets(); }

    // Plans the split of keys within `bounds`; returns its number of buckets.
    int start(const sort_engine::KeyBounds& bounds) {
        const int top = top_bit(static_cast<Key>(bounds.low), static_cast<Key>(bounds.high));
        if (!bounds.known || top == 0)
            return 0;
        const std::int64_t rows = hi - lo;
        shared = threads > 1 && rows >= 2 * wide_from;
        digit = digit_below<Key>(top, rows);
        if ((shared || rows >= cells_from) && cells.make()) {
            cells.draw(keys, lo, hi);
            by_cells = cells.skewed(digit);
            if (by_cells)
                groups = cells.group(top, shared ? shared_per_bucket<Key>(threads)
                                                 : CellPlan<Key>::sample_per_bucket);
        }
        return buckets();
    }
    unsigned bin(std::uint64_t key) const {
        const Key k = static_cast<Key>(key);
        return by_cells ? groups(k) : digit(k);
    }
    void add(const std::uint32_t* some, int n) {
        std::lock_guard<std::mutex> hold(merge);
        for (int b = 0; b < n; ++b)
            counts[b] += some[b];
    }
    void done() { counted = true; }
};

// Sorts rows c.lo..c.hi-1 on this thread from the counts of a split planned
// for one thread; false when there are none, or when its cells would leave
// half the rows in one bucket (as in sort_by_cells, the digit then does).
template <class A>
bool sort_counted(const A& a, const CountedSplit<sort_engine::KeysOf<A>>& c,
                  CellPlan<typename A::Key>* plan, Scratch* scratch) {
    const std::int64_t rows = c.hi - c.lo;
    if (!c.counted || c.shared)
        return false;
    const int buckets = c.buckets();
    std::int64_t heads[max_buckets] = {}; // cleared once: this is the sort's first split
    std::int64_t ends[max_buckets] = {};
    std::int64_t at = c.lo;
    for (int b = 0; b < buckets; ++b) {
        if (c.counts[b] >= (c.by_cells ? rows / 2 : rows))
            return false;
        heads[b] = at;
        at += c.counts[b];
        ends[b] = at;
    }
    if (c.by_cells)
        place_and_sort(
            a, c.groups, c.lo, c.hi, heads, ends,
            [&](int b) { return static_cast<int>(c.cells.bucket_below[b]); }, plan, scratch);
    else
        place_and_sort(
            a, c.digit, c.lo, c.hi, heads, ends, [&](int) { return c.digit.shift; }, plan, scratch);
    return true;
}

} // namespace radix_detail

} // namespace zav_sort
