// The radix sort's placement on one thread (see radix_sort.h): counting a
// range's buckets, moving its rows to them by exchanges in sweeps, or through
// the thread's scratch for a range that fits it, and sorting each bucket by
// the next digit, down to insertion for ranges of up to 32 rows.
#pragma once

#include "engine/sort/radix_sampling.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace zav_sort {

namespace radix_detail {

template <class A> void insertion_sort(const A& a, std::int64_t lo, std::int64_t hi) {
    for (std::int64_t i = lo + 1; i < hi; ++i)
        for (std::int64_t j = i; j > lo && a.key(j) < a.key(j - 1); --j)
            a.swap(j, j - 1);
}

// A thread's room for copying out a range that fits the caches: its rows,
// and their keys beside them; its own, or lent from a block of the caller.
struct Scratch {
    static constexpr std::size_t most_bytes = std::size_t{512} << 10;
    std::unique_ptr<unsigned char[]> owned;
    unsigned char* bytes = nullptr;
    std::size_t size = 0;

    // The room for ranges of up to `rows` rows of `width` bytes, within
    // most_bytes.
    static std::size_t size_for(std::int64_t rows, std::size_t width) {
        return std::min(most_bytes, static_cast<std::size_t>(rows) * (width + 8));
    }
    // Room of its own for such ranges; without memory it fits no range, and
    // the sort moves rows in place.
    void make(std::int64_t rows, std::size_t width) {
        size = size_for(rows, width);
        owned.reset(new (std::nothrow) unsigned char[size]);
        bytes = owned.get();
    }
    void lend(unsigned char* at, std::size_t n) {
        bytes = at;
        size = n;
    }
    bool fits(std::int64_t rows, std::size_t width) const {
        return bytes != nullptr && static_cast<std::size_t>(rows) * (width + 8) <= size;
    }
};

// Moves rows lo..hi-1 into the buckets heads[b]..ends[b]-1 of their digit
// through the scratch: each row and its key are copied out to their
// bucket's part, and each bucket of up to insertion_up_to rows is copied
// back in order at once, every row to the place given by the number of
// keys of its bucket before it (no branch that depends on the keys: the
// buckets are small and their keys random). Larger buckets are copied
// back as they are, to be sorted further. On return heads == ends.
template <class A, class Classify>
void place_through(const A& a, const Classify& digit, std::int64_t lo, std::int64_t hi,
                   std::int64_t* heads, const std::int64_t* ends, Scratch& scratch) {
    using Key = typename A::Key;
    const std::size_t width = a.width();
    const std::int64_t rows = hi - lo;
    Key* keys = reinterpret_cast<Key*>(scratch.bytes);
    unsigned char* held = scratch.bytes + static_cast<std::size_t>(rows) * sizeof(Key);
    for (std::int64_t r = lo; r < hi; ++r) {
        const Key k = a.key(r);
        const std::int64_t to = heads[digit(k)]++ - lo;
        keys[to] = k;
        std::memcpy(held + static_cast<std::size_t>(to) * width, a.place(r), width);
    }
    std::int64_t start = 0;
    for (int b = 0; b < digit.buckets(); ++b) {
        const std::int64_t end = ends[b] - lo;
        const std::int64_t size = end - start;
        if (size == 1 || size > insertion_up_to) {
            std::memcpy(a.place(lo + start), held + static_cast<std::size_t>(start) * width,
                        static_cast<std::size_t>(size) * width);
        } else {
            // Equal keys keep their order, so every place is taken once.
            for (std::int64_t i = start; i < end; ++i) {
                const Key k = keys[i];
                std::int64_t before = 0;
                for (std::int64_t j = start; j < i; ++j)
                    before += keys[j] <= k;
                for (std::int64_t j = i + 1; j < end; ++j)
                    before += keys[j] < k;
                std::memcpy(a.place(lo + start + before),
                            held + static_cast<std::size_t>(i) * width, width);
            }
        }
        start = end;
    }
}

// Moves every row of the parts heads[b]..ends[b]-1 into the part of its digit,
// when each part has room for exactly its rows. On return heads == ends.
//
// A sweep over a part sends each row it meets to the next free place of its
// bucket and leaves whatever row comes back for the next sweep, so the moves
// of one sweep do not wait for each other's memory reads; every step places
// one row. Each bucket fills from its start, so the rows a little past its
// next free place are fetched ahead: with two thousand buckets in a table
// larger than the caches, the memory would not guess them.
template <class A, class Classify>
void place_rows(const A& a, const Classify& digit, std::int64_t* heads, const std::int64_t* ends) {
    for (int b = 0; b < digit.buckets(); ++b) {
        while (heads[b] < ends[b]) {
            for (std::int64_t r = heads[b]; r < ends[b]; ++r) {
                const unsigned d = digit(a.key(r));
                const std::int64_t to = heads[d]++;
                a.swap(r, to); // heads[b] <= r throughout
                a.prefetch(std::min(to + fetch_ahead, ends[d] - 1));
            }
        }
    }
}

// Counts the rows of each bucket of lo..hi-1; then heads[b]..ends[b]-1 is the
// part that bucket b will take.
template <class A, class Classify>
void count_buckets(const A& a, const Classify& digit, std::int64_t lo, std::int64_t hi,
                   std::int64_t* heads, std::int64_t* ends) {
    std::fill(ends, ends + digit.buckets(), 0);
    for (std::int64_t r = lo; r < hi; ++r)
        ++ends[digit(a.key(r))];
    std::int64_t at = lo;
    for (int b = 0; b < digit.buckets(); ++b) {
        heads[b] = at;
        at += ends[b];
        ends[b] = at;
    }
}

template <class A>
void sort_span(const A& a, std::int64_t lo, std::int64_t hi, int below = -1,
               CellPlan<typename A::Key>* plan = nullptr, Scratch* scratch = nullptr);

// Sorts each bucket of more than one row, the buckets lying side by side from
// row lo and bucket b ending before ends[b]; the keys of bucket b agree from
// bit below(b) up (-1: not known). With `placed`, buckets of up to
// insertion_up_to rows are already sorted.
template <class A, class Below>
void sort_buckets(const A& a, int buckets, std::int64_t lo, const std::int64_t* ends,
                  const Below& below, CellPlan<typename A::Key>* plan, Scratch* scratch,
                  bool placed = false) {
    std::int64_t start = lo;
    for (int b = 0; b < buckets; ++b) {
        const std::int64_t size = ends[b] - start;
        if (size > insertion_up_to)
            sort_span(a, start, ends[b], below(b), plan, scratch);
        else if (size > 1 && !placed)
            insertion_sort(a, start, ends[b]);
        start = ends[b];
    }
}

// Moves the rows of lo..hi-1 into their buckets, through the scratch when
// the range fits it, and sorts the buckets.
template <class A, class Classify, class Below>
void place_and_sort(const A& a, const Classify& digit, std::int64_t lo, std::int64_t hi,
                    std::int64_t* heads, const std::int64_t* ends, const Below& below,
                    CellPlan<typename A::Key>* plan, Scratch* scratch) {
    const bool through = scratch != nullptr && scratch->fits(hi - lo, a.width());
    if (through)
        place_through(a, digit, lo, hi, heads, ends, *scratch);
    else
        place_rows(a, digit, heads, ends);
    sort_buckets(a, digit.buckets(), lo, ends, below, plan, scratch, through);
}

// Splits lo..hi-1 by the cells that its sample gives, when its digit is
// skewed, and sorts the buckets; false when it is not, or when the sample
// missed where most keys lie (then a bucket would hold half of them).
template <class A>
bool sort_by_cells(const A& a, std::int64_t lo, std::int64_t hi, int top,
                   CellPlan<typename A::Key>& plan, Scratch* scratch) {
    using Key = typename A::Key;
    plan.draw(a.keys(), lo, hi);
    if (!plan.skewed(digit_below<Key>(top, hi - lo)))
        return false;
    const CellGroups<Key> groups = plan.group(top);
    std::int64_t heads[max_buckets];
    std::int64_t ends[max_buckets];
    count_buckets(a, groups, lo, hi, heads, ends);
    for (int b = 0; b < groups.buckets(); ++b)
        if (ends[b] - heads[b] >= (hi - lo) / 2)
            return false;
    // Sorting the buckets samples again and overwrites the plan.
    std::int8_t below[max_buckets];
    std::copy(plan.bucket_below, plan.bucket_below + groups.buckets(), below);
    place_and_sort(
        a, groups, lo, hi, heads, ends, [&](int b) { return static_cast<int>(below[b]); }, &plan,
        scratch);
    return true;
}

// Sorts rows lo..hi-1 on this thread. `below`: the keys of the range agree on
// every bit from this one up (the parent's digit and above), or -1 when that
// is not known and is found from the smallest and largest key. With a plan,
// large ranges are sampled for a skewed digit; with a scratch, ranges that
// fit it are moved through it.
template <class A>
void sort_span(const A& a, std::int64_t lo, std::int64_t hi, int below,
               CellPlan<typename A::Key>* plan, Scratch* scratch) {
    using Key = typename A::Key;
    const std::int64_t rows = hi - lo;
    if (rows <= insertion_up_to) {
        insertion_sort(a, lo, hi);
        return;
    }
    int top = below;
    if (below < 0) {
        Key low, high;
        sort_engine::key_bounds(a, lo, hi, low, high);
        top = top_bit(low, high);
    }
    if (top == 0)
        return; // every key is the same
    if (plan != nullptr && rows >= cells_from && sort_by_cells(a, lo, hi, top, *plan, scratch))
        return;
    const Digit<Key> digit = digit_below<Key>(top, rows);
    std::int64_t heads[max_buckets];
    std::int64_t ends[max_buckets];
    count_buckets(a, digit, lo, hi, heads, ends);
    const unsigned first = digit(a.key(lo));
    if (ends[first] - heads[first] == rows) {
        sort_span(a, lo, hi, -1, plan, scratch); // one bucket: skip every bit the keys share
        return;
    }
    place_and_sort(
        a, digit, lo, hi, heads, ends, [&](int) { return digit.shift; }, plan, scratch);
}

} // namespace radix_detail

} // namespace zav_sort
