// A partition step driven by a tree of the keys, for parts on which the
// middle pivot splits badly.
//
// Each scan of a step looks for its next stop: the first position at or
// after i whose key is not before the pivot, or the last position at or
// before j that the pivot is not before. A plain scan walks there key by key,
// which is what makes a step cost the whole part when the pivot splits off a
// few rows. Here the keys of a part are summarised block by block (bounds on
// the least and the greatest key of every 16 to 64 positions) in a tree of
// eight-way levels over the blocks, so each stop is found in O(log n): the scan walks the
// rest of its own block, asks the tree for the first (last) block that may
// hold a stop, and walks that block. The step makes exactly the exchanges of
// the plain step, in the same order, because every stop it finds is the one
// the plain scan would find:
//
//   1. The scans never need to look past a position known to stop them: the
//      pivot's own position before the first exchange, and afterwards the
//      position just exchanged on the other side (which now holds a key that
//      stops this scan). Call it the limit; the plain scan stops at or
//      before it, so the search covers i..limit only.
//   2. The tree is asked only about blocks that lie wholly inside the part
//      and inside i..limit; the walks of the first and the last block of
//      i..limit read the keys themselves.
//   3. For every block wholly inside the part, the tree's bounds hold: the
//      least key is at most, and the greatest at least, every key of the
//      block. The tree is built exact for the part that switched to this
//      mode (a part inside a part that has a tree takes that tree over, with
//      the blocks inside it summarised afresh); an exchange only widens the
//      bounds of the two blocks it touches (their new keys lie between the
//      keys they lost and the pivot); parts left to the ordinary steps are
//      disjoint from the parts still driven by the tree, so their exchanges
//      never touch a block the tree is asked about. Entries above level 0
//      cover blocks of other parts too, which can only make them wider.
//   4. So no block the tree passes over holds a stop, and the first (last)
//      stop is in the first (last) block the tree names or further on. A
//      named block whose keys hold no stop (its bound went stale through an
//      exchange) has that bound set afresh from its keys (and the entries
//      above it that came from it), and the search goes on.
//   5. A scan may also pass over a run of blocks without asking the tree,
//      when it knows a bound on all their keys that stops nothing: the
//      greatest (least) of the entries that an earlier search of this chain
//      of parts passed over in those blocks, widened since by the keys that
//      every step of the chain put into the run (ScanRuns): a run that meets
//      the blocks which a side's exchanges of a step span takes the greatest
//      (least) key those exchanges put there. A run is used only for blocks
//      of the current part and of i..limit-1, which since
//      that search changed only through this chain's exchanges (3) and not
//      yet through the exchanges of the current step (they all lie before i
//      or at and after the limit), so the bound holds.
//
// A bound goes stale only through an exchange, and setting it afresh makes it
// exact again, so a step costs O((e + s + 1) (64 + log n)) for e exchanges
// and s blocks that earlier exchanges made stale: in all, O(64 + log n) for
// every exchange; keeping a run costs a compare for each entry a search
// reads. The exchanges of a step never outnumber the rows of its smaller part
// plus one, so the steps of a part cost O(n log^2 n) in all however unevenly
// the pivots split.
#pragma once

#include "engine/sort/block_tree.h"
#include "engine/sort/carriers.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

namespace zav_sort {

namespace sort_engine {

// A run of blocks from..to-1 whose keys are all at most (for left scans) or
// all at least (for right scans) `bound`, so that a scan whose pivot that
// bound does not reach passes over them without asking the tree.
template <class Key> struct BlockRun {
    std::int64_t from = 0;
    std::int64_t to = 0; // from == to: no run
    Key bound{};
};

// The runs of a chain of tree-driven steps: one for each of the first scans
// of a step on either side, since the k-th scan of a step tends to cover the
// same blocks as the k-th scan of the step before. A scan that asks the tree
// keeps the blocks it passed over as its slot's run.
template <class Key> struct ScanRuns {
    static constexpr int slots = 4;
    BlockRun<Key> left[slots];
    BlockRun<Key> right[slots];
    std::int64_t from = 0; // every run lies in blocks from..to-1
    std::int64_t to = 0;

    // Sets `run` to blocks first..end-1 with `bound`, when that is a run.
    void keep(BlockRun<Key>& run, std::int64_t first, std::int64_t end, Key bound) {
        if (first >= end)
            return;
        run = {first, end, bound};
        from = from < to ? std::min(from, first) : first;
        to = std::max(to, end);
    }
    // A step's exchanges on one side put keys from `least` to `greatest`
    // into blocks first..last (first <= last). Kept out of the tree step's
    // loop: inlined there, it leaves the loop fewer registers and the step
    // more instructions than the call costs.
    [[gnu::noinline]] void widen(std::int64_t first, std::int64_t last, Key least, Key greatest) {
        if (last < from || first >= to)
            return; // the common case: no run meets those blocks
        for (int k = 0; k < slots; ++k) {
            if (left[k].from <= last && first < left[k].to)
                left[k].bound = std::max(left[k].bound, greatest);
            if (right[k].from <= last && first < right[k].to)
                right[k].bound = std::min(right[k].bound, least);
        }
    }
};

// What the exchanges of one step put into the blocks of one side.
template <class Key> struct SideExchanges {
    std::int64_t first = -1; // blocks first..last; none while first < 0
    std::int64_t last = -1;
    Key least = ~Key{0};
    Key greatest = 0;

    void add(std::int64_t b, Key key) {
        first = first < 0 ? b : std::min(first, b);
        last = std::max(last, b);
        least = std::min(least, key);
        greatest = std::max(greatest, key);
    }
    void widen(ScanRuns<Key>& runs) const {
        if (first >= 0)
            runs.widen(first, last, least, greatest);
    }
};

// The first left stop in blocks from..last-1 and then in the limit's block
// up to `limit`, for a scan that found none before block `from`. Kept out of
// line: most scans stop in their own block, and are faster for not carrying
// this.
template <class A>
[[gnu::noinline]] std::int64_t
left_stop_past(const A& a, BlockTree<A>& tree, ScanRuns<typename A::Key>& runs, int slot,
               typename A::Key pivot, std::int64_t from, std::int64_t last, std::int64_t limit) {
    // Past its own block the scan may pass over its slot's run, when the run
    // holds its next block or lies ahead of it (the tree is then asked about
    // the gap first, which spares the search the run's far end); the blocks
    // it passes over, the run included, become the slot's new run.
    using Key = typename A::Key;
    BlockRun<Key>& run = runs.left[slot];
    std::int64_t start = from;
    Key passed = 0;
    std::int64_t to = last; // the tree is asked about from..to-1
    if (run.bound < pivot && run.from < last && from < run.to) {
        if (run.from <= from) {
            start = run.from;
            passed = run.bound;
            from = std::min(run.to, last);
        } else if (run.to >= last) {
            to = run.from;
        }
    }
    for (;;) {
        std::int64_t b = tree.first_not_below(from, to, pivot, passed);
        for (; b >= 0; b = tree.first_not_below(b + 1, to, pivot, passed)) {
            Key greatest = 0;
            const std::int64_t end = tree.block_end(b);
            const std::int64_t p = find_key_up(a, tree.block_start(b), end, [&](Key key) {
                if (!(key < pivot))
                    return true;
                greatest = std::max(greatest, key);
                return false;
            });
            if (p <= end) {
                runs.keep(run, start, b, passed);
                return p;
            }
            tree.lower_greatest(b, greatest); // its bound was stale
            passed = std::max(passed, greatest);
        }
        if (to == last)
            break;
        // No stop before the run: past it.
        passed = std::max(passed, run.bound);
        from = std::min(run.to, last);
        to = last;
    }
    runs.keep(run, start, last, passed);
    return find_key_up(a, tree.block_start(last), limit - 1,
                       [pivot](Key key) { return !(key < pivot); });
}

// The first position of i..limit whose key is not before the pivot; the key
// at `limit` is known not to be before it.
template <class A>
std::int64_t next_left_stop(const A& a, BlockTree<A>& tree, ScanRuns<typename A::Key>& runs,
                            int slot, typename A::Key pivot, std::int64_t i, std::int64_t limit) {
    const std::int64_t own = tree.block_of(i);
    const std::int64_t last = tree.block_of(limit);
    // A scan that starts a block before the limit's block may ask the tree
    // about that block too; else it walks the rest of it.
    const bool whole = own < last && i == tree.block_start(own);
    if (!whole) {
        const std::int64_t end = own == last ? limit : tree.block_end(own);
        const std::int64_t p =
            find_key_up(a, i, end, [pivot](typename A::Key key) { return !(key < pivot); });
        if (p <= end)
            return p;
    }
    return left_stop_past(a, tree, runs, slot, pivot, whole ? own : own + 1, last, limit);
}

// The last right stop in blocks last+1..to-1 and then in the limit's block
// down to `limit`, for a scan that found none from block `to` on; the
// mirror image of left_stop_past.
template <class A>
[[gnu::noinline]] std::int64_t
right_stop_past(const A& a, BlockTree<A>& tree, ScanRuns<typename A::Key>& runs, int slot,
                typename A::Key pivot, std::int64_t to, std::int64_t last, std::int64_t limit) {
    using Key = typename A::Key;
    BlockRun<Key>& run = runs.right[slot];
    std::int64_t end = to;
    Key passed = ~Key{0};
    std::int64_t from = last + 1; // the tree is asked about from..to-1
    if (pivot < run.bound && run.to > last + 1 && run.from < to) {
        if (to <= run.to) {
            end = run.to;
            passed = run.bound;
            to = std::max(run.from, last + 1);
        } else if (run.from <= last + 1) {
            from = run.to;
        }
    }
    for (;;) {
        std::int64_t b = tree.last_not_above(from, to, pivot, passed);
        for (; b >= 0; b = tree.last_not_above(from, b, pivot, passed)) {
            Key least = ~Key{0};
            const std::int64_t first = tree.block_start(b);
            const std::int64_t p = find_key_down(a, tree.block_end(b), first, [&](Key key) {
                if (!(pivot < key))
                    return true;
                least = std::min(least, key);
                return false;
            });
            if (p >= first) {
                runs.keep(run, b + 1, end, passed);
                return p;
            }
            tree.raise_least(b, least); // its bound was stale
            passed = std::min(passed, least);
        }
        if (from == last + 1)
            break;
        // No stop after the run: past it.
        passed = std::min(passed, run.bound);
        to = std::max(run.from, last + 1);
        from = last + 1;
    }
    runs.keep(run, last + 1, end, passed);
    return find_key_down(a, tree.block_end(last), limit + 1,
                         [pivot](Key key) { return !(pivot < key); });
}

// The last position of limit..j that the pivot is not before; the pivot is
// known not to be before the key at `limit`.
template <class A>
std::int64_t next_right_stop(const A& a, BlockTree<A>& tree, ScanRuns<typename A::Key>& runs,
                             int slot, typename A::Key pivot, std::int64_t j, std::int64_t limit) {
    const std::int64_t own = tree.block_of(j);
    const std::int64_t last = tree.block_of(limit);
    const bool whole = own > last && j == tree.block_end(own);
    if (!whole) {
        const std::int64_t end = own == last ? limit : tree.block_start(own);
        const std::int64_t p =
            find_key_down(a, j, end, [pivot](typename A::Key key) { return !(pivot < key); });
        if (p >= end)
            return p;
    }
    return right_stop_past(a, tree, runs, slot, pivot, whole ? own + 1 : own, last, limit);
}

// One partition step of lo..hi (lo < hi, inside the tree's range) with the
// middle row's key as pivot, stops found through the tree and the chain's
// runs. On return the parts are lo..j and i..hi, and the tree's bounds and
// the runs hold for every block of them.
// `told(x, y)` hears of every exchange just after it is made.
template <class A, class Told>
void partition_tree(const A& a, BlockTree<A>& tree, ScanRuns<typename A::Key>& runs,
                    std::int64_t lo, std::int64_t hi, std::int64_t& i_out, std::int64_t& j_out,
                    const Told& told) {
    const std::int64_t middle = lo + (hi - lo) / 2;
    using Key = typename A::Key;
    const Key pivot = a.key(middle);
    // The runs are used only for blocks between i and the limit, which no
    // exchange of this step has touched, so they are widened once the step
    // is done.
    SideExchanges<Key> left;
    SideExchanges<Key> right;
    std::int64_t i = lo;
    std::int64_t j = hi;
    std::int64_t left_limit = middle;
    std::int64_t right_limit = middle;
    int scan = 0;
    do {
        i = next_left_stop(a, tree, runs, scan, pivot, i, left_limit);
        j = next_right_stop(a, tree, runs, scan, pivot, j, right_limit);
        scan = std::min(scan + 1, ScanRuns<Key>::slots - 1);
        if (i > j)
            break;
        if (i != j) {
            a.swap(i, j);
            told(i, j);
            const std::int64_t block_i = tree.block_of(i);
            const std::int64_t block_j = tree.block_of(j);
            const Key key_i = a.key(i);
            const Key key_j = a.key(j);
            tree.widen(block_i, key_i);
            tree.widen(block_j, key_j);
            left.add(block_i, key_i);
            right.add(block_j, key_j);
            left_limit = j;
            right_limit = i;
        }
        ++i;
        --j;
    } while (i <= j);
    left.widen(runs);
    right.widen(runs);
    i_out = i;
    j_out = j;
}

template <class A>
void partition_tree(const A& a, BlockTree<A>& tree, ScanRuns<typename A::Key>& runs,
                    std::int64_t lo, std::int64_t hi, std::int64_t& i_out, std::int64_t& j_out) {
    partition_tree(a, tree, runs, lo, hi, i_out, j_out, [](std::int64_t, std::int64_t) {});
}

} // namespace sort_engine

} // namespace zav_sort
