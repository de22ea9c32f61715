// An in-place radix sort of rows by their recoded key (key_codec.h), on
// several threads. Rows with equal keys end in no particular order, so it
// gives the procedure's order only on tables whose keys are pairwise distinct
// (distinct_keys.h tells).
//
// Most significant digit first, American-flag style: a pass counts the rows of
// each digit value, then moves every row to its bucket by exchanges, and each
// bucket is sorted by the next digit: 11 bits, 8 for ranges under 65,536
// rows. A bucket's digit lies just below its parent's; the whole table's, and
// that of a bucket whose keys all share that digit, lies just below the
// highest bit in which its smallest and largest key differ, so skewed keys
// (doubles with few exponents) are not split by bits they all share. The moves
// of a pass are done in sweeps (see place_rows). Ranges of up to 32 rows are
// finished by insertion.
//
// With several threads, large ranges are split by all threads together: the
// counts are taken over blocks in parallel, then the rows are moved in rounds.
// In a round each thread owns one stripe of every bucket's unfilled part and
// fills its stripes from its own stripes only; a row whose stripe is already
// full is set aside at the end of the stripe it came from. Each bucket then
// gathers its placed rows at its front, and the next round works on what was
// set aside. A few rounds leave little, which one thread places exactly.
// Buckets under a share of the table are then sorted one per thread.
// Before a range is split together, a sample of its keys tells whether the
// digit would leave buckets too large to sort on one thread (a 64th of the
// range or more: doubles of few exponents give a handful of digit values);
// then the range is split by runs of cells instead, a cell being a finer
// digit of up to 16 bits, grouped so that the sample falls evenly into the
// buckets (CellGroups).
//
// Memory: 32 KiB of stack a level of digits on each thread (at most 8 levels),
// two 16 KiB tables a thread while a range is split together, and 128 KiB
// each for the sample and the cells' groups.
//
// Rows are reached through a carrier with `Key`, `Key key(std::int64_t) const`
// and `void swap(std::int64_t, std::int64_t) const`; entry points for rows at a
// base pointer and for (key, row) entries are at the end.
#pragma once

#include "../parallel.h"
#include "../value_table.h"
#include "carriers.h"
#include "final_rows.h"
#include "key_codec.h"
#include "spread_sample.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace radix_detail {

constexpr int wide_bits = 11;
constexpr int narrow_bits = 8;
constexpr int max_buckets = 1 << wide_bits;
constexpr std::int64_t wide_from = 1 << 16;
constexpr std::int64_t insertion_up_to = 32;
constexpr std::int64_t block_rows = 1 << 16;

// The digit of a range: `bits` bits of the key from `shift` up; every key of
// the range agrees on the bits above them.
template <class Key> struct Digit {
    int shift = 0;
    unsigned mask = 0;
    int buckets() const { return static_cast<int>(mask) + 1; }
    unsigned operator()(Key key) const { return static_cast<unsigned>(key >> shift) & mask; }
};

template <class Key> Digit<Key> digit_for(Key low, Key high, std::int64_t rows) {
    const int top = std::bit_width(static_cast<Key>(low ^ high));
    const int bits = std::min(top, rows >= wide_from ? wide_bits : narrow_bits);
    return {top - bits, (1U << bits) - 1};
}

struct Span {
    std::int64_t lo; // first row
    std::int64_t hi; // one past the last row
    std::int64_t size() const { return hi - lo; }
};

// Buckets by cells: a key's cell is a fine digit of it (up to 16 bits) and
// runs of consecutive cells form one bucket each, so a bucket rises with the
// key and holds a consecutive range of keys. Cells are grouped so that a
// sample of the keys falls about evenly into the buckets: doubles of few
// exponents, which give a handful of digit values, still make buckets of
// even size.
template <class Key> struct CellGroups {
    static constexpr int cell_bits = 16;
    Digit<Key> cell;
    const std::uint16_t* group = nullptr; // bucket of each cell
    int count = 0;
    int buckets() const { return count; }
    unsigned operator()(Key key) const { return group[cell(key)]; }
};

// The sample that tells whether a range's digit is skewed, and the cells'
// groups made from it.
template <class Key> struct CellPlan {
    static constexpr int sample_per_bucket = 8;
    static constexpr int sample_size = sample_per_bucket * max_buckets;
    std::unique_ptr<Key[]> sample;
    std::unique_ptr<std::uint16_t[]> cell_groups; // of a CellGroups

    bool make() {
        sample.reset(new (std::nothrow) Key[sample_size]);
        cell_groups.reset(new (std::nothrow) std::uint16_t[1 << CellGroups<Key>::cell_bits]);
        return sample != nullptr && cell_groups != nullptr;
    }

    // Draws the sample from rows spread over lo..hi-1 (at least sample_size
    // rows, see spread_sample.h) and sorts it.
    template <class A> void draw(const A& a, std::int64_t lo, std::int64_t hi) {
        for (int k = 0; k < sample_size; ++k)
            sample[k] = a.key(spread_row(lo, hi - lo, sample_size, k));
        std::sort(sample.get(), sample.get() + sample_size);
    }

    // Whether the digit would leave a bucket of more than a 64th of the
    // range, judged on the sorted sample: such a bucket would have to be
    // split again.
    bool skewed(const Digit<Key>& digit) const {
        int run = 1;
        for (int k = 1; k < sample_size; ++k) {
            run = digit(sample[k]) == digit(sample[k - 1]) ? run + 1 : 1;
            if (run > sample_size / 64)
                return true;
        }
        return false;
    }

    // Groups the cells of keys low..high so that each bucket receives about
    // sample_per_bucket keys of the sorted sample.
    CellGroups<Key> group(Key low, Key high) {
        CellGroups<Key> groups;
        const int top = std::bit_width(static_cast<Key>(low ^ high));
        const int bits = std::min(top, CellGroups<Key>::cell_bits);
        groups.cell = {top - bits, (1U << bits) - 1};
        groups.group = cell_groups.get();
        int bucket = 0;
        int k = 0;
        for (unsigned c = 0; c <= groups.cell.mask; ++c) {
            while (k < sample_size && groups.cell(sample[k]) == c)
                ++k;
            cell_groups[c] = static_cast<std::uint16_t>(bucket);
            if (k >= (bucket + 1) * sample_per_bucket && bucket + 1 < max_buckets)
                ++bucket;
        }
        groups.count = static_cast<int>(cell_groups[groups.cell.mask]) + 1;
        return groups;
    }
};

template <class A> void insertion_sort(const A& a, std::int64_t lo, std::int64_t hi) {
    for (std::int64_t i = lo + 1; i < hi; ++i)
        for (std::int64_t j = i; j > lo && a.key(j) < a.key(j - 1); --j)
            a.swap(j, j - 1);
}

// Moves every row of the parts heads[b]..ends[b]-1 into the part of its digit,
// when each part has room for exactly its rows. On return heads == ends.
//
// A sweep over a part sends each row it meets to the next free place of its
// bucket and leaves whatever row comes back for the next sweep, so the moves
// of one sweep do not wait for each other's memory reads; every step places
// one row.
template <class A, class Classify>
void place_rows(const A& a, const Classify& digit, std::int64_t* heads, const std::int64_t* ends) {
    for (int b = 0; b < digit.buckets(); ++b) {
        while (heads[b] < ends[b]) {
            for (std::int64_t r = heads[b]; r < ends[b]; ++r)
                a.swap(r, heads[digit(a.key(r))]++); // heads[b] <= r throughout
        }
    }
}

// Sorts rows lo..hi-1 on this thread. `below`: the keys of the range agree on
// every bit from this one up (the parent's digit and above), or -1 when that
// is not known and is found from the smallest and largest key.
template <class A> void sort_span(const A& a, std::int64_t lo, std::int64_t hi, int below = -1) {
    using Key = typename A::Key;
    const std::int64_t rows = hi - lo;
    if (rows <= insertion_up_to) {
        insertion_sort(a, lo, hi);
        return;
    }
    Digit<Key> digit;
    if (below < 0) {
        Key low, high;
        sort_engine::key_bounds(a, lo, hi, low, high);
        if (low == high)
            return;
        digit = digit_for(low, high, rows);
    } else {
        if (below == 0)
            return; // every key is the same
        const int bits = std::min(below, rows >= wide_from ? wide_bits : narrow_bits);
        digit = {below - bits, (1U << bits) - 1};
    }
    std::int64_t heads[max_buckets];
    std::int64_t ends[max_buckets];
    std::fill(ends, ends + digit.buckets(), 0);
    for (std::int64_t r = lo; r < hi; ++r)
        ++ends[digit(a.key(r))];
    if (ends[digit(a.key(lo))] == rows) {
        sort_span(a, lo, hi, -1); // one bucket: skip every bit the keys share
        return;
    }
    std::int64_t at = lo;
    for (int b = 0; b < digit.buckets(); ++b) {
        heads[b] = at;
        at += ends[b];
        ends[b] = at;
    }
    place_rows(a, digit, heads, ends);
    std::int64_t start = lo;
    for (int b = 0; b < digit.buckets(); ++b) {
        if (ends[b] - start > 1)
            sort_span(a, start, ends[b], digit.shift);
        start = ends[b];
    }
}

// Splitting one large range into its buckets with all threads.
template <class A> struct SharedSplit {
    using Key = typename A::Key;
    const A& a;
    int threads;
    std::unique_ptr<std::int64_t[]> stripe_heads; // threads x max_buckets
    std::unique_ptr<std::int64_t[]> stripe_ends;
    CellPlan<Key> cells;

    static constexpr int max_rounds = 6;
    static constexpr std::int64_t alone_below = 1 << 15; // rows left for one thread

    bool make() {
        const std::size_t stripes = static_cast<std::size_t>(threads) * max_buckets;
        stripe_heads.reset(new (std::nothrow) std::int64_t[stripes]);
        stripe_ends.reset(new (std::nothrow) std::int64_t[stripes]);
        return stripe_heads != nullptr && stripe_ends != nullptr && cells.make();
    }

    static std::int64_t blocks(Span s) { return (s.size() + block_rows - 1) / block_rows; }

    bool key_range(Span s, Key& low, Key& high) const {
        low = a.key(s.lo);
        high = low;
        std::mutex merge;
        for_each_task(threads, blocks(s), [&](std::int64_t b) {
            const std::int64_t first = s.lo + b * block_rows;
            const std::int64_t end = std::min(s.hi, first + block_rows);
            Key l, h;
            sort_engine::key_bounds(a, first, end, l, h);
            std::lock_guard<std::mutex> hold(merge);
            low = std::min(low, l);
            high = std::max(high, h);
        });
        return low != high;
    }

    template <class Classify>
    void count(Span s, const Classify& digit, std::int64_t* counts) const {
        std::fill(counts, counts + digit.buckets(), 0);
        std::mutex merge;
        for_each_task(threads, blocks(s), [&](std::int64_t b) {
            std::uint32_t local[max_buckets] = {};
            const std::int64_t first = s.lo + b * block_rows;
            const std::int64_t end = std::min(s.hi, first + block_rows);
            for (std::int64_t r = first; r < end; ++r)
                ++local[digit(a.key(r))];
            std::lock_guard<std::mutex> hold(merge);
            for (int k = 0; k < digit.buckets(); ++k)
                counts[k] += local[k];
        });
    }

    // Stripe t of the unfilled part lo..hi-1 of a bucket.
    std::int64_t stripe_start(std::int64_t lo, std::int64_t hi, int t) const {
        return lo + (hi - lo) * t / threads;
    }

    // One thread's share of a round: fills its stripes from its stripes.
    template <class Classify>
    void fill_stripes(const Classify& digit, const std::int64_t* unfilled, const std::int64_t* ends,
                      int t) const {
        const int buckets = digit.buckets();
        std::int64_t* h = stripe_heads.get() + static_cast<std::size_t>(t) * max_buckets;
        std::int64_t* e = stripe_ends.get() + static_cast<std::size_t>(t) * max_buckets;
        for (int b = 0; b < buckets; ++b) {
            h[b] = stripe_start(unfilled[b], ends[b], t);
            e[b] = stripe_start(unfilled[b], ends[b], t + 1);
        }
        for (int b = 0; b < buckets; ++b) {
            // Sweeps as in place_rows; a row whose stripe is full goes to the
            // end of this stripe, which shrinks, and the row from there is
            // looked at next.
            while (h[b] < e[b]) {
                for (std::int64_t r = h[b]; r < e[b];) {
                    const unsigned k = digit(a.key(r));
                    if (h[k] < e[k]) {
                        a.swap(r, h[k]++); // h[b] <= r throughout
                        ++r;
                    } else {
                        a.swap(r, --e[b]);
                    }
                }
            }
        }
    }

    // Gathers the placed rows of bucket b at the front of its unfilled part,
    // the rows set aside behind them. Returns the number set aside.
    std::int64_t gather(int b, std::int64_t lo, std::int64_t hi) const {
        auto placed_end = [&](int t) {
            return stripe_heads[static_cast<std::size_t>(t) * max_buckets +
                                static_cast<std::size_t>(b)];
        };
        std::int64_t aside = 0;
        for (int t = 0; t < threads; ++t)
            aside += stripe_start(lo, hi, t + 1) - placed_end(t);
        // Rows set aside from the left, placed rows from the right, exchanged.
        int tl = 0;
        std::int64_t pl = placed_end(0);
        int tr = threads - 1;
        std::int64_t pr = placed_end(tr) - 1;
        for (;;) {
            while (tl < threads && pl >= stripe_start(lo, hi, tl + 1)) {
                ++tl;
                if (tl < threads)
                    pl = placed_end(tl);
            }
            while (tr >= 0 && pr < stripe_start(lo, hi, tr)) {
                --tr;
                if (tr >= 0)
                    pr = placed_end(tr) - 1;
            }
            if (tl == threads || tr < 0 || pl > pr)
                break;
            a.swap(pl++, pr--);
        }
        return aside;
    }

    // Moves the rows of s into the buckets of `digit`, whose sizes are in
    // counts; bounds[b]..bounds[b+1]-1 is then bucket b.
    template <class Classify>
    void move_into_buckets(Span s, const Classify& digit, std::int64_t* counts,
                           std::int64_t* bounds) {
        const int buckets = digit.buckets();
        std::int64_t unfilled[max_buckets];
        std::int64_t* ends = counts;
        bounds[0] = s.lo;
        for (int b = 0; b < buckets; ++b) {
            unfilled[b] = bounds[b];
            bounds[b + 1] = bounds[b] + ends[b];
            ends[b] = bounds[b + 1];
        }
        for (int round = 0;; ++round) {
            std::int64_t left = 0;
            for (int b = 0; b < buckets; ++b)
                left += ends[b] - unfilled[b];
            if (left == 0)
                break;
            if (round == max_rounds || left < alone_below) {
                place_rows(a, digit, unfilled, ends);
                break;
            }
            for_each_task(threads, threads, [&](std::int64_t t) {
                fill_stripes(digit, unfilled, ends, static_cast<int>(t));
            });
            for_each_task(threads, buckets, [&](std::int64_t b) {
                const int k = static_cast<int>(b);
                unfilled[k] = ends[k] - gather(k, unfilled[k], ends[k]);
            });
        }
    }

    // Splits s; bounds[b]..bounds[b+1]-1 is then bucket b. By a digit, the
    // keys of a bucket agree from bit `shift` up; by groups of cells, when
    // the digit would leave buckets too large, nothing is known of them and
    // `shift` is -1. Returns the number of buckets, 0 when every key is the
    // same.
    int split(Span s, std::int64_t* bounds, int& shift) {
        Key low, high;
        if (!key_range(s, low, high))
            return 0;
        const Digit<Key> digit = digit_for(low, high, s.size());
        std::int64_t counts[max_buckets];
        cells.draw(a, s.lo, s.hi);
        if (cells.skewed(digit)) {
            const CellGroups<Key> groups = cells.group(low, high);
            count(s, groups, counts);
            // A sample that missed where most keys lie may put them all in
            // one bucket, which would never be split; a digit always splits.
            if (*std::max_element(counts, counts + groups.buckets()) < s.size() / 2) {
                shift = -1;
                move_into_buckets(s, groups, counts, bounds);
                return groups.buckets();
            }
        }
        shift = digit.shift;
        count(s, digit, counts);
        move_into_buckets(s, digit, counts, bounds);
        return digit.buckets();
    }
};

// Sorts rows lo..hi-1: ranges larger than a share of them are split by all
// threads, the buckets below it are sorted one per thread, largest first;
// when the caller wants to hear of final rows, from the left instead, so
// that the table becomes final from its start, and each is told when done.
template <class A>
bool sort_shared(const A& a, std::int64_t lo, std::int64_t hi, int threads,
                 const FinalRows& final_rows) {
    const std::int64_t rows = hi - lo;
    SharedSplit<A> shared{a, threads, nullptr, nullptr, {}};
    const std::int64_t share = std::max<std::int64_t>(rows / (4 * threads), wide_from);
    const std::int64_t pending_cap = rows / share + 2;
    std::unique_ptr<Span[]> pending(new (std::nothrow) Span[static_cast<std::size_t>(pending_cap)]);
    std::unique_ptr<Span[]> small(new (std::nothrow) Span[max_buckets]);
    if (!shared.make() || pending == nullptr || small == nullptr)
        return false;
    std::int64_t pending_count = 0;
    pending[pending_count++] = {lo, hi};
    std::int64_t bounds[max_buckets + 1];
    while (pending_count > 0) {
        const Span s = pending[--pending_count];
        int shift = 0;
        const int buckets = shared.split(s, bounds, shift);
        if (buckets == 0)
            final_rows(s.lo, s.hi); // every key the same
        int small_count = 0;
        for (int b = 0; b < buckets; ++b) {
            const Span bucket{bounds[b], bounds[b + 1]};
            if (bucket.size() > share)
                pending[pending_count++] = bucket; // disjoint and larger than share
            else if (bucket.size() > 1)
                small[small_count++] = bucket;
            else
                final_rows(bucket.lo, bucket.hi);
        }
        if (final_rows.mark == nullptr)
            std::sort(small.get(), small.get() + small_count,
                      [](const Span& x, const Span& y) { return x.size() > y.size(); });
        for_each_task(threads, small_count, [&](std::int64_t k) {
            const Span bucket = small[static_cast<std::size_t>(k)];
            sort_span(a, bucket.lo, bucket.hi, shift);
            final_rows(bucket.lo, bucket.hi);
        });
    }
    return true;
}

} // namespace radix_detail

// Sorts rows lo..hi-1 of the carrier by key on up to `threads` threads. On
// several threads, `final_rows` hears of rows whose place is final before
// the sort is done.
template <class A>
void radix_sort(const A& carrier, std::int64_t lo, std::int64_t hi, int threads,
                const FinalRows& final_rows = {}) {
    if (hi - lo < 2)
        return;
    if (threads > 1 && hi - lo >= 2 * radix_detail::wide_from &&
        radix_detail::sort_shared(carrier, lo, hi, threads, final_rows))
        return;
    radix_detail::sort_span(carrier, lo, hi); // one thread, or no memory for sharing
}

// Sorts rows 0..rows-1 of the carrier by key on up to `threads` threads.
template <class A>
void radix_sort(const A& carrier, std::int64_t rows, int threads,
                const FinalRows& final_rows = {}) {
    radix_sort(carrier, 0, rows, threads, final_rows);
}

// Sorts `rows` rows of `row_bytes` bytes at `base` by the key at `key_offset`
// in each row, recoded by `codec`. The common widths (4 to 24 bytes in steps of
// 4, 32, 40, 48, 64) are exchanged by fixed-size copies.
template <class Codec>
void radix_sort_rows(unsigned char* base, std::size_t row_bytes, std::size_t key_offset,
                     Codec codec, std::int64_t rows, int threads) {
    using namespace radix_detail;
    switch (row_bytes) {
#define ZAV_RADIX_WIDTH(W)                                                                         \
    case W:                                                                                        \
        radix_sort(sort_engine::FixedRows<W, Codec>{base, key_offset, codec}, rows, threads);      \
        return;
        ZAV_RADIX_WIDTH(4)
        ZAV_RADIX_WIDTH(8)
        ZAV_RADIX_WIDTH(12)
        ZAV_RADIX_WIDTH(16)
        ZAV_RADIX_WIDTH(20)
        ZAV_RADIX_WIDTH(24)
        ZAV_RADIX_WIDTH(32)
        ZAV_RADIX_WIDTH(40)
        ZAV_RADIX_WIDTH(48)
        ZAV_RADIX_WIDTH(64)
#undef ZAV_RADIX_WIDTH
    default:
        radix_sort(sort_engine::AnyRows<Codec>{base, row_bytes, key_offset, codec}, rows, threads);
    }
}

// Sorts (key, row) entries whose keys are already recoded, by key.
inline void radix_sort_entries(OrderEntry* entries, std::int64_t rows, int threads) {
    radix_sort(sort_engine::Entries{entries}, rows, threads);
}
