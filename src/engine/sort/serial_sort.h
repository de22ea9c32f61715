// The procedure on one part, on one thread, with its cost bounded.
//
// The ordinary steps (partition.h) cost the whole part each; on balanced
// parts that is the fastest way, but the middle pivot splits some ordinary
// shapes (a column that rises and then falls) one or two rows at a time, and
// then a part of n rows takes n/2 steps of n. So, as introsort counts depth,
// every part carries a leeway: half of log2 of its rows in steps that split
// off less than an eighth of it, where a step that splits off less than a
// 1024th counts four times (steps that split better shrink the part fast
// enough to cost nothing extra in all; a part that switches without need
// pays a small constant factor on its chain of larger parts only). A
// part that runs out of leeway switches to steps driven by a tree of its keys
// (tree_partition.h), which cost the exchanges they make rather than the
// part. The procedure's result on a part depends only on the keys in it, and
// both kinds of step make the same exchanges, so the result does not change.
//
// A step of such a chain whose pivot is its part's greatest key (a column
// that rises and falls) is worked out from an index of the part's greatest
// keys instead (greatest_keys.h), with the same exchanges.
//
// The tree drives the chain of larger parts of the part that switched, to
// its end; every smaller part split off that chain goes back to ordinary
// steps with a fresh leeway, on this thread or, when the pool of threads
// (scheduler.h) takes a large one, on another while the chain goes on. A
// smaller part has at most half the rows of the part it came from, so a row
// takes part in at most log2 n leeways and log2 n trees: the ordinary steps
// cost O(n log^2 n) in all, and so do the tree-driven ones
// (tree_partition.h).
//
// A large part that switches is first tested for distinct keys
// (distinct_keys.h), unless it holds twice a key that the test of the whole
// table found twice: when no two of its keys are equal, the procedure's
// result on it is its one sorted order, which the radix sort gives in O(n)
// passes (radix_sort.h). A part that holds at least half the table is the
// only one of its size, and the other threads mostly wait for the parts it
// would have split off, so its test and its radix sort run on all the sort's
// threads, and the test may take the sort's working memory less what the
// trees of the other parts may hold; a smaller part is tested on its own
// thread within a tenth of its bytes.
//
// A part of equal keys is finished without its steps (equal_keys.h): their
// result on it depends on its length alone.
#pragma once

#include "engine/sort/distinct_keys.h"
#include "engine/sort/equal_keys.h"
#include "engine/sort/greatest_keys.h"
#include "engine/sort/partition.h"
#include "engine/sort/radix_sort.h"
#include "engine/sort/sort_context.h"
#include "engine/sort/tree_partition.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace zav_sort {

namespace sort_engine {

// Whether lo..hi holds the known tie of the table twice, which settles that
// its keys are not distinct with one pass and no memory.
template <class A>
bool holds_known_tie(const A& a, std::int64_t lo, std::int64_t hi, const KnownTie& tie) {
    if (!tie.found)
        return false;
    int seen = 0;
    for (std::int64_t p = lo; p <= hi; ++p)
        if (static_cast<std::uint64_t>(a.key(p)) == tie.key && ++seen == 2)
            return true;
    return false;
}

// Where the chains of tree steps of a serial sort may hand the smaller parts
// they split off, for other threads to sort while the chain goes on
// (scheduler.h). A part handed out is sorted elsewhere with the leeway given;
// false when it is not taken, and the chain sorts it itself.
struct PartSink {
    void* context = nullptr;
    bool (*take)(void* context, std::int64_t lo, std::int64_t hi, int leeway) = nullptr;
    std::int64_t least_rows = 0; // smaller parts are kept

    bool operator()(std::int64_t lo, std::int64_t hi, int leeway) const {
        return take != nullptr && hi - lo + 1 >= least_rows && take(context, lo, hi, leeway);
    }
};

// What every part of one serial sort shares: the sort's context, the room
// for finishing parts of equal keys, and where its chains hand parts out.
struct SerialWork {
    SortContext context;
    EqualPartRoom room;
    PartSink sink;
};

template <class A>
void sort_with_tree(const A& a, std::int64_t lo, std::int64_t hi, SerialWork& work,
                    BlockTree<A>* outer, GreatestLane<A>* lane);

// The procedure on lo..hi: the smaller part by recursion, the larger by the
// loop, so the depth stays below log2(rows); ordinary steps while the leeway
// lasts, then tree-driven ones.
template <class A>
void sort_steps(const A& a, std::int64_t lo, std::int64_t hi, int leeway, SerialWork& work,
                BlockTree<A>* outer, GreatestLane<A>* lane) {
    const SortContext& context = work.context;
    while (lo < hi) {
        const std::int64_t rows = hi - lo + 1;
        if (rows >= equal_part_least_rows && keys_all_equal(a, lo, hi)) {
            sort_equal_keys(a, lo, hi, work.room);
            return;
        }
        if (leeway <= 0 && context.worth_it(rows)) {
            sort_with_tree(a, lo, hi, work, outer, lane);
            return;
        }
        std::int64_t i = lo;
        std::int64_t j = hi;
        partition(a, lo, hi, i, j);
        leeway = context.after_serial_step(leeway, lo, hi, i, j);
        if (j - lo < hi - i) {
            sort_steps(a, lo, j, leeway, work, outer, lane);
            lo = i;
        } else {
            sort_steps(a, i, hi, leeway, work, outer, lane);
            hi = j;
        }
    }
}

// The procedure on lo..hi on this thread, starting with `leeway` badly
// splitting steps.
template <class A>
void sort_serial(const A& a, std::int64_t lo, std::int64_t hi, int leeway,
                 const SortContext& context, const PartSink& sink = {}) {
    SerialWork work{context, {}, sink};
    sort_steps(a, lo, hi, leeway, work, static_cast<BlockTree<A>*>(nullptr),
               static_cast<GreatestLane<A>*>(nullptr));
}

// The procedure on lo..hi with tree-driven steps: the tree drives the chain
// of larger parts to the end, and every smaller part goes back to
// sort_steps with a fresh leeway.
template <class A>
void sort_with_tree(const A& a, std::int64_t lo, std::int64_t hi, SerialWork& work,
                    BlockTree<A>* outer, GreatestLane<A>* lane) {
    const SortContext& context = work.context;
    const std::int64_t rows = hi - lo + 1;
    const int threads = context.radix_threads(rows);
    KnownTie tie;
    KeyBounds bounds;
    if (outer == nullptr && context.test_distinct(rows) &&
        !holds_known_tie(a, lo, hi, context.tie) &&
        keys_known_distinct(a.keys().from(lo), rows, threads, context.test_memory(rows), tie,
                            &bounds)) {
        radix_sort(a, lo, hi + 1, threads, {}, bounds);
        return;
    }
    // A part inside a part that has a tree takes that tree over, so a thread
    // never holds more than one tree's memory.
    BlockTree<A> own(a, lo, hi, context.block_shift);
    BlockTree<A>* tree = outer;
    if (tree != nullptr && tree->covers(lo, hi)) {
        tree->summarise(lo, hi);
    } else if (own.build()) {
        tree = &own;
    } else {
        // Without memory for the tree the ordinary steps finish the part
        // (a leeway no step can use up): slower on some shapes, the same
        // result.
        sort_steps(a, lo, hi, SortContext::endless_leeway, work,
                   static_cast<BlockTree<A>*>(nullptr), lane);
        return;
    }
    ScanRuns<typename A::Key> runs;
    // The first chain of a thread's part holds the lane; the chains inside
    // it take it over.
    GreatestLane<A> own_lane;
    if (lane == nullptr)
        lane = &own_lane;
    const int chain = lane->join();
    while (lo < hi) {
        std::int64_t i = lo;
        std::int64_t j = hi;
        const LaneStep step = lane->step(chain, a, *tree, runs, lo, hi, i, j, context);
        std::int64_t small_lo = lo;
        std::int64_t small_hi = j;
        const bool left_smaller = j - lo < hi - i;
        if (left_smaller) {
            lo = i;
        } else {
            small_lo = i;
            small_hi = hi;
            hi = j;
        }
        // The rows a step at the greatest key leaves after the chain's part
        // (at the least, before it) all hold the pivot's key (greatest_keys.h,
        // 1 and 5), at most the index's most_equal of them: their result is
        // that of equal keys, without the steps.
        if (step == (left_smaller ? LaneStep::at_least : LaneStep::at_greatest)) {
            sort_equal_keys(a, small_lo, small_hi, work.room);
            continue;
        }
        // A part handed out is disjoint from the chain's, as a part sorted
        // here is, and is sorted with the same leeway.
        const int small_leeway = context.leeway(small_hi - small_lo + 1);
        if (!work.sink(small_lo, small_hi, small_leeway))
            sort_steps(a, small_lo, small_hi, small_leeway, work, tree, lane);
    }
}

} // namespace sort_engine

} // namespace zav_sort
