// An in-place radix sort of rows by their recoded key (key_codec.h), on
// several threads. Rows with equal keys end in no particular order, so it
// gives the procedure's order only on tables whose keys are pairwise distinct
// (distinct_keys.h tells).
//
// Most significant digit first, American-flag style: a pass counts the rows of
// each digit value, then moves every row to its bucket by exchanges, and each
// bucket is sorted by the next digit: 11 bits, and for ranges under 65,536
// rows about two rows a bucket (4 to 11 bits). A bucket's digit lies just
// below its parent's; the whole table's, and that of a bucket whose keys all
// share that digit, lies just below the highest bit in which its smallest and
// largest key differ, so skewed keys (doubles with few exponents) are not split
// by bits they all share. The moves of a pass are done in sweeps (see
// place_rows). A range that fits a thread's scratch (512 KiB for its rows and
// keys) is split by copying its rows out to their buckets and back instead,
// and buckets of up to 32 rows come back sorted (place_through); other
// ranges of up to 32 rows are finished by insertion.
//
// With several threads, large ranges are split by all threads together: the
// counts are taken over blocks in parallel, then the rows are moved in rounds.
// In a round each thread owns one stripe of every bucket's unfilled part and
// fills its stripes from its own stripes only; a row whose stripe is already
// full is set aside at the end of the stripe it came from. Each bucket then
// gathers its placed rows at its front, and the next round works on what was
// set aside. A few rounds leave little, which one thread places exactly.
// Buckets under a share of the table are then sorted one per thread. Split
// together by cells (below), a range gets fewer buckets the more threads
// there are, since each thread fills a stripe of every bucket.
// Before a range of a million rows or more is split, by one thread or by all
// together, a sample of its keys tells whether the digit would leave buckets
// too large (a 64th of the range or more: doubles of few exponents give a
// handful of digit values); then the range is split by cells instead: the
// top 12 bits below those all its keys share, each cell that holds many keys
// of the sample split further by its next bits and the sparse ones grouped,
// so that the sample falls evenly into the buckets (CellGroups). Such a pass
// leaves buckets of a few thousand rows where the digit would leave one of
// three quarters of the table, and that saves a pass over the whole table.
//
// The whole table's first split may be planned and counted beforehand, by
// the duplicate test's last pass, which reads every key anyway
// (CountedSplit); the sort then only moves the rows.
//
// Memory: up to 512 KiB of scratch a thread (less for a smaller table),
// 32 KiB of stack a level of digits on each thread (at most 9 levels;
// 34 KiB at a split by cells), two 16 KiB tables a thread while a range is
// split together, 128 KiB for the sample and 24 KiB for the cells, and as
// much again with 16 KiB of counts for a first split counted beforehand.
//
// Rows are reached through a carrier (carriers.h) with `Key`, `Key
// key(std::int64_t) const`, `void swap(std::int64_t, std::int64_t) const`,
// `void prefetch(std::int64_t) const`, and `unsigned char* place(std::int64_t)
// const` with `std::size_t width() const` for the bytes of its positions.
// The entry points are here; the parts, one a header: the digits and cells
// (radix_sampling.h), the placement on one thread (radix_serial.h), the first
// split counted beforehand (radix_counted.h) and the split by all threads
// (radix_shared.h).
#pragma once

#include "engine/sort/radix_shared.h"

#include <cstdint>

namespace zav_sort {

// Sorts rows lo..hi-1 of the carrier by key on up to `threads` threads. On
// several threads, `final_rows` hears of rows whose place is final before
// the sort is done. `known`: the least and greatest key of the rows, when a
// pass before has found them (the duplicate test does), else found here.
// `counted`: the first split, when a pass before has counted it.
template <class A>
void radix_sort(const A& carrier, std::int64_t lo, std::int64_t hi, int threads,
                const FinalRows& final_rows = {}, const sort_engine::KeyBounds& known = {},
                const radix_detail::CountedSplit<sort_engine::KeysOf<A>>* counted = nullptr) {
    using Key = typename A::Key;
    if (hi - lo < 2)
        return;
    if (threads > 1 && hi - lo >= 2 * radix_detail::wide_from &&
        radix_detail::sort_shared(carrier, lo, hi, threads, final_rows, known, counted))
        return;
    // One thread, or no memory for sharing; without memory for the sample,
    // no cells.
    radix_detail::CellPlan<Key> plan;
    radix_detail::CellPlan<Key>* cells =
        hi - lo >= radix_detail::cells_from && plan.make() ? &plan : nullptr;
    radix_detail::Scratch scratch;
    scratch.make(hi - lo, carrier.width());
    if (counted != nullptr && counted->lo == lo && counted->hi == hi &&
        radix_detail::sort_counted(carrier, *counted, cells, &scratch))
        return;
    const int below = known.known ? radix_detail::top_bit(static_cast<Key>(known.low),
                                                          static_cast<Key>(known.high))
                                  : -1;
    radix_detail::sort_span(carrier, lo, hi, below, cells, &scratch);
}

// Sorts rows 0..rows-1 of the carrier by key on up to `threads` threads.
template <class A>
void radix_sort(const A& carrier, std::int64_t rows, int threads, const FinalRows& final_rows = {},
                const sort_engine::KeyBounds& known = {},
                const radix_detail::CountedSplit<sort_engine::KeysOf<A>>* counted = nullptr) {
    radix_sort(carrier, 0, rows, threads, final_rows, known, counted);
}

} // namespace zav_sort
