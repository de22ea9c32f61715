// One partition step done by a team of threads together, with exactly the
// exchanges of the serial step.
#pragma once

#include "../parallel.h"
#include "partition.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace sort_engine {

//
// With pivot p, the left scan stops at the positions whose key is not before p
// and the right scan at those whose key p is not before; as long as the scans
// have not met they read only keys nobody has exchanged yet, so these stops
// are those of the original keys, and the k-th exchange swaps the k-th left
// stop (counted from lo) with the k-th right stop (counted from hi). Counting
// the stops per block gives, for every block border s, a number of exchanges
// min(left stops before s, right stops from s) that surely happen before the
// scans meet. The largest such number K is done in parallel, shared out by
// rank; then the ordinary scans resume just after the K-th pair and finish the
// step, which leaves exactly the state the serial step would have left.

// Exchanges `count` pairs of stops: left stops from position i up to (not
// including) left_end with right stops from position j down to (not
// including) right_end, in the order of the plain scans, listing the stops
// block by block as partition_blocks does. Both regions hold at least `count`
// stops and only unexchanged rows. Returns the positions of the last pair.
template <class A>
Range exchange_pairs(const A& a, typename A::Key pivot, std::int64_t i, std::int64_t left_end,
                     std::int64_t j, std::int64_t right_end, std::int64_t count) {
    constexpr int B = 128;
    StopLists<B, A> stops;
    Range pair{i, j};
    while (count > 0) {
        if (stops.left_empty()) {
            const int n = static_cast<int>(std::min<std::int64_t>(B, left_end - i));
            stops.list_left(a, pivot, i, n);
            i += n;
        }
        if (stops.right_empty()) {
            const int n = static_cast<int>(std::min<std::int64_t>(B, j - right_end));
            stops.list_right(a, pivot, j, n);
            j -= n;
        }
        count -= stops.exchange(a, count, pair);
    }
    return pair;
}

template <class A> struct ParallelPartition {
    using Key = typename A::Key;
    const A& a;
    Key pivot;
    std::int64_t lo;
    std::int64_t hi;
    std::int64_t block;
    std::int64_t blocks;
    std::vector<std::int64_t> left_before;  // left stops in blocks before b
    std::vector<std::int64_t> right_before; // right stops in blocks before b

    std::int64_t block_start(std::int64_t b) const { return lo + b * block; }
    std::int64_t block_end(std::int64_t b) const { return std::min(hi + 1, lo + (b + 1) * block); }

    // Position of the left stop of rank `rank` (from 0), searched from block b on.
    std::int64_t find_left(std::int64_t rank) const {
        const std::int64_t b = std::upper_bound(left_before.begin(), left_before.end(), rank) -
                               left_before.begin() - 1;
        std::int64_t seen = left_before[static_cast<std::size_t>(b)];
        for (std::int64_t p = block_start(b);; ++p) {
            if (!(a.key(p) < pivot)) {
                if (seen == rank)
                    return p;
                ++seen;
            }
        }
    }
    // Position of the right stop of rank `rank`, counted from hi downwards.
    std::int64_t find_right(std::int64_t rank, std::int64_t total_right) const {
        // Rank from the right is rank total_right - 1 - rank from the left.
        const std::int64_t from_left = total_right - 1 - rank;
        const std::int64_t b =
            std::upper_bound(right_before.begin(), right_before.end(), from_left) -
            right_before.begin() - 1;
        std::int64_t seen = right_before[static_cast<std::size_t>(b)];
        for (std::int64_t p = block_start(b);; ++p) {
            if (!(pivot < a.key(p))) {
                if (seen == from_left)
                    return p;
                ++seen;
            }
        }
    }
};

// Returns false when its bookkeeping cannot be obtained (the caller then runs
// the serial step); else the step is done and i, j are set.
template <class A>
bool partition_parallel(const A& a, std::int64_t lo, std::int64_t hi, int threads,
                        std::int64_t& i_out, std::int64_t& j_out) {
    const typename A::Key pivot = a.key(lo + (hi - lo) / 2);
    const std::int64_t n = hi - lo + 1;
    // Blocks of about 4096 positions, whatever the team: a share finds its
    // first stops by scanning within one block, and blocks of a sixteenth of
    // a team's share of the part made that scan cost a team of two about
    // 2.5 ms of a 12 ms step on 4M rows.
    const std::int64_t blocks = n / 4096 + 1;
    ParallelPartition<A> pp{a, pivot, lo, hi, (n + blocks - 1) / blocks, blocks, {}, {}};
    try {
        pp.left_before.assign(static_cast<std::size_t>(blocks + 1), 0);
        pp.right_before.assign(static_cast<std::size_t>(blocks + 1), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }

    // Count the stops of each block (read only).
    for_each_task(threads, blocks, [&](std::int64_t b) {
        std::int64_t left = 0;
        std::int64_t right = 0;
        for (std::int64_t p = pp.block_start(b); p < pp.block_end(b); ++p) {
            const typename A::Key k = a.key(p);
            left += !(k < pivot);
            right += !(pivot < k);
        }
        pp.left_before[static_cast<std::size_t>(b + 1)] = left;
        pp.right_before[static_cast<std::size_t>(b + 1)] = right;
    });
    for (std::int64_t b = 0; b < blocks; ++b) {
        pp.left_before[static_cast<std::size_t>(b + 1)] +=
            pp.left_before[static_cast<std::size_t>(b)];
        pp.right_before[static_cast<std::size_t>(b + 1)] +=
            pp.right_before[static_cast<std::size_t>(b)];
    }
    const std::int64_t total_right = pp.right_before[static_cast<std::size_t>(blocks)];
    std::int64_t sure = 0;
    std::int64_t border = lo; // all of the first `sure` left stops lie before it, their pairs not
    for (std::int64_t b = 0; b <= blocks; ++b) {
        const std::int64_t left = pp.left_before[static_cast<std::size_t>(b)];
        const std::int64_t right = total_right - pp.right_before[static_cast<std::size_t>(b)];
        if (std::min(left, right) > sure) {
            sure = std::min(left, right);
            border = b == blocks ? hi + 1 : pp.block_start(b);
        }
    }

    // Share the first `sure` exchanges out by rank. Each share first finds its
    // starting stops while nothing is exchanged yet, then, after all have
    // found theirs, walks on from them, up to the next share's starting stops
    // (or the border): its walks cover only positions of its own ranks, so
    // shares never read or write each other's rows.
    const std::int64_t shares =
        sure == 0 ? 0 : std::min<std::int64_t>(threads * 4, sure / 1024 + 1);
    std::vector<Range> starts;
    try {
        starts.resize(static_cast<std::size_t>(shares));
    } catch (const std::bad_alloc&) {
        return false;
    }
    auto share_begin = [&](std::int64_t s) { return sure * s / shares; };
    for_each_task(threads, shares, [&](std::int64_t s) {
        const std::int64_t rank = share_begin(s);
        starts[static_cast<std::size_t>(s)] = {pp.find_left(rank),
                                               pp.find_right(rank, total_right)};
    });
    std::int64_t last_left = lo - 1;
    std::int64_t last_right = hi + 1;
    std::mutex last_mutex;
    for_each_task(threads, shares, [&](std::int64_t s) {
        const bool last = s == shares - 1;
        const Range start = starts[static_cast<std::size_t>(s)];
        const std::int64_t left_end = last ? border : starts[static_cast<std::size_t>(s + 1)].lo;
        const std::int64_t right_end =
            last ? border - 1 : starts[static_cast<std::size_t>(s + 1)].hi;
        Range pair = exchange_pairs(a, pivot, start.lo, left_end, start.hi, right_end,
                                    share_begin(s + 1) - share_begin(s));
        if (last) {
            std::lock_guard<std::mutex> hold(last_mutex);
            last_left = pair.lo;
            last_right = pair.hi;
        }
    });

    // The rest of the step, from just after the last exchanged pair.
    std::int64_t i = last_left + 1;
    std::int64_t j = last_right - 1;
    if (i <= j)
        partition_blocks<256>(a, pivot, i, j, i, j); // i..j are untouched
    i_out = i;
    j_out = j;
    return true;
}

} // namespace sort_engine
