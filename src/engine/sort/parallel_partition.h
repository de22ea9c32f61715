// One partition step done by a team of threads together, with exactly the
// exchanges of the serial step, which may also count the stops of its two
// halves for their own steps.
#pragma once

#include "engine/sort/partition.h"
#include "platform/parallel.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

namespace zav_sort {

namespace sort_engine {

// With pivot p, the left scan stops at the positions whose key is not before p
// and the right scan at those whose key p is not before; as long as the scans
// have not met they read only keys nobody has exchanged yet, so these stops
// are those of the original keys, and the k-th exchange swaps the k-th left
// stop (counted from lo) with the k-th right stop (counted from hi). Counting
// the stops per block gives, for every block border s, a number of exchanges
// min(left stops before s, right stops from s) that surely happen before the
// scans meet. The largest such number K is done in parallel, shared out by
// rank, and the ordinary scans resume just after the K-th pair and finish the
// step, which leaves exactly the state the serial step would have left. Those
// scans read only the rows from the K-th left stop to the K-th right stop, so
// they may run as soon as the K-th pair is exchanged, before the others.

// Exchanges `count` pairs of stops: left stops from position i up to (not
// including) left_end with right stops from position j down to (not
// including) right_end, in the order of the plain scans, listing the stops
// block by block as partition_blocks does. Both regions hold exactly `count`
// stops and only unexchanged rows. Every position of the two regions is
// handed once to final_keys(from, to), as a range from..to-1, when its key
// is final. Returns the positions of the last pair.
template <class A, class Final>
Range exchange_pairs(const A& a, typename A::Key pivot, std::int64_t i, std::int64_t left_end,
                     std::int64_t j, std::int64_t right_end, std::int64_t count,
                     const Final& final_keys) {
    constexpr int B = 256; // as in the serial step: 128 was about 5 % slower
    StopLists<B, A> stops;
    Range pair{i, j};
    std::int64_t left_final_to = i;        // the walk's positions before this are final
    std::int64_t right_final_from = j + 1; // and from this one on
    while (count > 0) {
        if (stops.left_empty()) {
            final_keys(left_final_to, i); // the block listed last is used up
            left_final_to = i;
            const int n = static_cast<int>(std::min<std::int64_t>(B, left_end - i));
            stops.list_left(a, pivot, i, n);
            i += n;
        }
        if (stops.right_empty()) {
            final_keys(j + 1, right_final_from);
            right_final_from = j + 1;
            const int n = static_cast<int>(std::min<std::int64_t>(B, j - right_end));
            stops.list_right(a, pivot, j, n);
            j -= n;
        }
        count -= stops.exchange(a, count, pair);
    }
    // The regions held no other stops: the rest of them is final as it is.
    final_keys(left_final_to, left_end);
    final_keys(right_end + 1, right_final_from);
    return pair;
}

// Where share s of `shares` walks: from its starting stops up to (not
// including) the next share's, the last share up to the last sure pair.
struct ShareWalk {
    Range start;
    std::int64_t left_end;
    std::int64_t right_end;
};
inline ShareWalk share_walk(const std::vector<Range>& starts, std::int64_t s, std::int64_t shares,
                            std::int64_t last_left, std::int64_t last_right) {
    const bool last = s == shares - 1;
    const Range start = starts[static_cast<std::size_t>(s)];
    return {start, last ? last_left : starts[static_cast<std::size_t>(s + 1)].lo,
            last ? last_right : starts[static_cast<std::size_t>(s + 1)].hi};
}

// The stops of a part lo..hi for a pivot, counted in blocks of about 4096
// positions whatever the team: a share finds its first stops by scanning
// within one block, whose length does not grow with the part (blocks sized
// to a team's share would make a small team scan a large share of its step).
// Counts are added block by block, by several threads at once, and finish()
// turns them into left_before[b] and right_before[b], the left and right stops
// in the blocks before block b.
template <class Key> struct StopCounts {
    std::int64_t lo = 0;
    std::int64_t hi = -1;
    std::int64_t block = 1;
    std::int64_t blocks = 0; // 0: nothing counted
    Key pivot{};
    std::vector<std::int64_t> left_before;
    std::vector<std::int64_t> right_before;

    // Empty counts for lo..hi and `p`; false without memory for them.
    bool make(std::int64_t first, std::int64_t last, Key p) {
        const std::int64_t n = last - first + 1;
        const std::int64_t count = n / 4096 + 1;
        lo = first;
        hi = last;
        pivot = p;
        blocks = 0;
        try {
            left_before.assign(static_cast<std::size_t>(count + 1), 0);
            right_before.assign(static_cast<std::size_t>(count + 1), 0);
        } catch (const std::bad_alloc&) {
            return false;
        }
        blocks = count;
        block = (n + blocks - 1) / blocks;
        return true;
    }
    bool hold(std::int64_t first, std::int64_t last, Key p) const {
        return blocks > 0 && lo == first && hi == last && pivot == p;
    }

    std::int64_t block_start(std::int64_t b) const { return lo + b * block; }
    std::int64_t block_end(std::int64_t b) const { return std::min(hi + 1, lo + (b + 1) * block); }

    // Adds the stops of the current keys of positions from..to-1.
    template <class A> void add(const A& a, std::int64_t from, std::int64_t to) {
        while (from < to) {
            const std::int64_t b = (from - lo) / block;
            const std::int64_t end = std::min(to, block_end(b));
            std::int64_t left = 0;
            std::int64_t right = 0;
            for (std::int64_t p = from; p < end; ++p) {
                const Key k = a.key(p);
                left += !(k < pivot);
                right += !(pivot < k);
            }
            const std::size_t at = static_cast<std::size_t>(b + 1);
            std::atomic_ref<std::int64_t>(left_before[at])
                .fetch_add(left, std::memory_order_relaxed);
            std::atomic_ref<std::int64_t>(right_before[at])
                .fetch_add(right, std::memory_order_relaxed);
            from = end;
        }
    }
    // After every position was added once (and the adders have joined).
    void finish() {
        for (std::int64_t b = 0; b < blocks; ++b) {
            left_before[static_cast<std::size_t>(b + 1)] +=
                left_before[static_cast<std::size_t>(b)];
            right_before[static_cast<std::size_t>(b + 1)] +=
                right_before[static_cast<std::size_t>(b)];
        }
    }
    std::int64_t total_right() const { return right_before[static_cast<std::size_t>(blocks)]; }

    // The left stops before position p, scanned up from the start of p's block.
    template <class A> std::int64_t left_stops_before(const A& a, std::int64_t p) const {
        const std::int64_t b = (p - lo) / block;
        std::int64_t seen = left_before[static_cast<std::size_t>(b)];
        for (std::int64_t q = block_start(b); q < p; ++q)
            seen += !(a.key(q) < pivot);
        return seen;
    }
    // The right stops after position p, scanned down from the end of p's block.
    template <class A> std::int64_t right_stops_after(const A& a, std::int64_t p) const {
        const std::int64_t b = (p - lo) / block;
        std::int64_t seen = total_right() - right_before[static_cast<std::size_t>(b + 1)];
        for (std::int64_t q = block_end(b) - 1; q > p; --q)
            seen += !(pivot < a.key(q));
        return seen;
    }
    // Position of the left stop of rank `rank` (from 0), while no stop at or
    // below it has moved.
    template <class A> std::int64_t find_left(const A& a, std::int64_t rank) const {
        const std::int64_t b =
            std::upper_bound(left_before.begin(), left_before.begin() + blocks + 1, rank) -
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
    // Position of the right stop of rank `rank`, counted from hi downwards,
    // while no stop at or above it has moved.
    template <class A> std::int64_t find_right(const A& a, std::int64_t rank) const {
        const std::int64_t from_left = total_right() - 1 - rank;
        const std::int64_t b =
            std::upper_bound(right_before.begin(), right_before.begin() + blocks + 1, from_left) -
            right_before.begin() - 1;
        std::int64_t seen = right_before[static_cast<std::size_t>(b + 1)] - 1;
        for (std::int64_t p = block_end(b) - 1;; --p) {
            if (!(pivot < a.key(p))) {
                if (seen == from_left)
                    return p;
                --seen;
            }
        }
    }
};

// Which halves of a step the caller will split with a team again, so that
// the step counts their stops while it makes its exchanges.
struct HalvesWanted {
    bool left = false;
    bool right = false;
};

// One step of lo..hi by a team of `threads`. `counts` may hold the part's
// stops for its pivot, counted by the step before; else they are counted
// first. wanted(i, j) tells, once the step knows its halves lo..j and i..hi,
// which of them to count into left_next and right_next. Returns false when
// its bookkeeping cannot be obtained (the caller then runs the serial step);
// else the step is done and i, j are set.
//
// Order of the work: the last of the `sure` exchanges is made first, then the
// rest of the step, which reads only positions between that pair and the
// pair itself; then the other exchanges are shared out, and no later work
// touches the positions the rest decided. So the halves are known before
// those exchanges, and each half's middle key after them follows from the
// ranks of the stops: the exchanges can count the halves' stops as they go.
template <class A, class Wanted>
bool partition_parallel(const A& a, std::int64_t lo, std::int64_t hi, int threads,
                        std::int64_t& i_out, std::int64_t& j_out,
                        const StopCounts<typename A::Key>& counts, const Wanted& wanted,
                        StopCounts<typename A::Key>& left_next,
                        StopCounts<typename A::Key>& right_next) {
    using Key = typename A::Key;
    const Key pivot = a.key(lo + (hi - lo) / 2);
    StopCounts<Key> own;
    const StopCounts<Key>* c = &counts;
    if (!counts.hold(lo, hi, pivot)) {
        if (!own.make(lo, hi, pivot))
            return false;
        for_each_task(threads, own.blocks,
                      [&](std::int64_t b) { own.add(a, own.block_start(b), own.block_end(b)); });
        own.finish();
        c = &own;
    }
    const std::int64_t total_right = c->total_right();
    std::int64_t sure = 0;
    for (std::int64_t b = 0; b <= c->blocks; ++b) {
        const std::int64_t left = c->left_before[static_cast<std::size_t>(b)];
        const std::int64_t right = total_right - c->right_before[static_cast<std::size_t>(b)];
        sure = std::max(sure, std::min(left, right));
    }

    const std::int64_t pairs = std::max<std::int64_t>(sure - 1, 0);
    const std::int64_t shares =
        pairs == 0 ? 0 : std::min<std::int64_t>(threads * 4, pairs / 1024 + 1);
    std::vector<Range> starts;
    try {
        starts.resize(static_cast<std::size_t>(shares));
    } catch (const std::bad_alloc&) {
        return false;
    }

    // The last sure pair, then the rest of the step between it.
    std::int64_t last_left = lo - 1;
    std::int64_t last_right = hi + 1;
    if (sure > 0) {
        last_left = c->find_left(a, sure - 1);
        last_right = c->find_right(a, sure - 1);
        a.swap(last_left, last_right);
    }
    std::int64_t i = last_left + 1;
    std::int64_t j = last_right - 1;
    if (i <= j)
        partition_blocks<256>(a, pivot, i, j, i, j); // i..j are untouched

    // The key a position will hold once the other exchanges are made: a stop
    // outside the last pair takes the key of the stop of the same rank.
    auto key_after = [&](std::int64_t m) {
        const Key k = a.key(m);
        if (m < last_left && !(k < pivot))
            return a.key(c->find_right(a, c->left_stops_before(a, m)));
        if (m > last_right && !(pivot < k))
            return a.key(c->find_left(a, c->right_stops_after(a, m)));
        return k;
    };
    const HalvesWanted want = wanted(i, j);
    const bool count_left =
        want.left && lo < j && left_next.make(lo, j, key_after(lo + (j - lo) / 2));
    const bool count_right =
        want.right && i < hi && right_next.make(i, hi, key_after(i + (hi - i) / 2));
    auto final_keys = [&](std::int64_t from, std::int64_t to) {
        if (count_left)
            left_next.add(a, from, std::min(to, j + 1));
        if (count_right)
            right_next.add(a, std::max(from, i), to);
    };

    // Share the other sure - 1 exchanges out by rank. Each share first finds
    // its starting stops while none of theirs has moved (the scans that find
    // them stay on the far side of the last pair), then, after all have
    // found theirs, walks on from them, up to the next share's starting stops
    // (or the last pair): its walks cover only positions of its own ranks, so
    // shares never read or write each other's rows. One more task counts the
    // positions from the last left stop to the last right one.
    auto share_begin = [&](std::int64_t s) { return pairs * s / shares; };
    for_each_task(threads, shares, [&](std::int64_t s) {
        const std::int64_t rank = share_begin(s);
        starts[static_cast<std::size_t>(s)] = {c->find_left(a, rank), c->find_right(a, rank)};
    });
    for_each_task(threads, shares + 1, [&](std::int64_t s) {
        if (s == shares) {
            if (shares == 0)
                final_keys(lo, hi + 1); // no stops outside the last pair
            else
                final_keys(last_left, last_right + 1);
            return;
        }
        const auto [start, left_end, right_end] =
            share_walk(starts, s, shares, last_left, last_right);
        exchange_pairs(a, pivot, start.lo, left_end, start.hi, right_end,
                       share_begin(s + 1) - share_begin(s), final_keys);
        if (s == 0) { // the positions before the first stops hold none
            final_keys(lo, start.lo);
            final_keys(start.hi + 1, hi + 1);
        }
    });
    if (count_left)
        left_next.finish();
    if (count_right)
        right_next.finish();
    i_out = i;
    j_out = j;
    return true;
}

// One step of lo..hi by a team of `threads`, counting its own stops first.
template <class A>
bool partition_parallel(const A& a, std::int64_t lo, std::int64_t hi, int threads,
                        std::int64_t& i_out, std::int64_t& j_out) {
    StopCounts<typename A::Key> none;
    StopCounts<typename A::Key> unused;
    return partition_parallel(
        a, lo, hi, threads, i_out, j_out, none,
        [](std::int64_t, std::int64_t) { return HalvesWanted{}; }, unused, unused);
}

} // namespace sort_engine

} // namespace zav_sort
