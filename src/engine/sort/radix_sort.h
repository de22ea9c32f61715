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
// const` with `std::size_t width() const` for the bytes of its positions;
// entry points for rows at a base pointer and for (key, row) entries are at
// the end.
#pragma once

#include "engine/sort/carriers.h"
#include "engine/sort/final_rows.h"
#include "engine/sort/key_codec.h"
#include "engine/sort/spread_sample.h"
#include "engine/value_table.h"
#include "platform/parallel.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace zav_sort {

namespace radix_detail {

constexpr int wide_bits = 11;
constexpr int max_buckets = 1 << wide_bits;
constexpr std::int64_t wide_from = 1 << 16;
constexpr std::int64_t insertion_up_to = 32;
constexpr std::int64_t block_rows = 1 << 16;
// Ranges from this many rows are sampled for a skewed digit.
constexpr std::int64_t cells_from = 1 << 20;
// A row this far past a bucket's next free place is fetched ahead.
constexpr std::int64_t fetch_ahead = 4;

// The digit of a range: `bits` bits of the key from `shift` up; every key of
// the range agrees on the bits above them.
template <class Key> struct Digit {
    int shift = 0;
    unsigned mask = 0;
    int buckets() const { return static_cast<int>(mask) + 1; }
    unsigned operator()(Key key) const { return static_cast<unsigned>(key >> shift) & mask; }
};

// The digit just below bit `top` for a range of `rows` rows: the widest for
// large ranges; for small ones about two rows a bucket, since the buckets
// that it leaves are finished by insertion, whose cost grows with the square
// of their size.
template <class Key> Digit<Key> digit_below(int top, std::int64_t rows) {
    const int fit = static_cast<int>(std::bit_width(static_cast<std::uint64_t>(rows))) - 2;
    const int bits = std::min(top, rows >= wide_from ? wide_bits : std::clamp(fit, 4, wide_bits));
    return {top - bits, (1U << bits) - 1};
}

template <class Key> int top_bit(Key low, Key high) {
    return std::bit_width(static_cast<Key>(low ^ high));
}

struct Span {
    std::int64_t lo; // first row
    std::int64_t hi; // one past the last row
    std::int64_t size() const { return hi - lo; }
};

// Buckets by cells: a key's cell is its top 12 bits below those that every
// key of the range shares. A cell that holds many keys of a sample is split
// into 2^b buckets by its next b bits; runs of cells that hold few keys form
// one bucket each. A bucket thus rises with the key and holds a consecutive
// range of keys.
struct CellSplit {
    std::uint16_t base = 0; // the cell's first bucket
    std::uint8_t shift = 0; // the bits that split the cell start here
    std::uint16_t mask = 0; // and give this many buckets, less one
};

template <class Key> struct CellGroups {
    static constexpr int cell_bits = 12;
    Digit<Key> cell;
    const CellSplit* split = nullptr; // of each cell
    int count = 0;
    int buckets() const { return count; }
    unsigned operator()(Key key) const {
        const CellSplit c = split[cell(key)];
        return c.base + (static_cast<unsigned>(key >> c.shift) & c.mask);
    }
};

// The sample that tells whether a range's digit is skewed, and the cells'
// groups made from it.
template <class Key> struct CellPlan {
    static constexpr int sample_per_bucket = 8;
    static constexpr int sample_size = sample_per_bucket * max_buckets;
    std::unique_ptr<Key[]> sample;
    std::unique_ptr<CellSplit[]> cell_splits; // of a CellGroups
    // For each bucket of the last grouping, the bit from which all its keys
    // agree (a split cell's bits and above), or -1 when not known.
    std::int8_t bucket_below[max_buckets] = {};

    bool make() {
        sample.reset(new (std::nothrow) Key[sample_size]);
        cell_splits.reset(new (std::nothrow) CellSplit[1 << CellGroups<Key>::cell_bits]);
        return sample != nullptr && cell_splits != nullptr;
    }

    // Draws the sample from rows spread over lo..hi-1 (at least sample_size
    // rows, see spread_sample.h) and sorts it.
    template <class K> void draw(const K& keys, std::int64_t lo, std::int64_t hi) {
        read_spread_keys(keys, lo, hi - lo, sample_size, sample.get());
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

    // Splits and groups the cells of keys that agree above bit `top` so that
    // each bucket receives about `per_bucket` keys of the sorted sample (at
    // least sample_per_bucket).
    CellGroups<Key> group(int top, int per_bucket = sample_per_bucket) {
        CellGroups<Key> groups;
        const int bits = std::min(top, CellGroups<Key>::cell_bits);
        groups.cell = {top - bits, (1U << bits) - 1};
        groups.split = cell_splits.get();
        int bucket = 0;    // the bucket being filled by sparse cells
        bool open = false; // whether a cell has gone to it yet
        int held = 0;      // keys of the sample in it so far
        int k = 0;
        for (unsigned c = 0; c <= groups.cell.mask; ++c) {
            const int first = k;
            while (k < sample_size && groups.cell(sample[k]) == c)
                ++k;
            const int in_cell = k - first;
            int own = 0; // bits that split this cell: 2^own buckets
            while (own < groups.cell.shift && own < wide_bits &&
                   (in_cell >> (own + 1)) >= per_bucket)
                ++own;
            if (own > 0 && open && bucket + 1 < max_buckets) {
                ++bucket; // the sparse cells before keep their bucket
                open = false;
                held = 0;
            }
            while (own > 0 && bucket + (1 << own) > max_buckets)
                --own;
            CellSplit& split = cell_splits[c];
            split.base = static_cast<std::uint16_t>(bucket);
            split.shift = static_cast<std::uint8_t>(groups.cell.shift - own);
            split.mask = static_cast<std::uint16_t>((1U << own) - 1);
            if (own == 0) {
                bucket_below[bucket] = -1;
                open = true;
                held += in_cell;
                if (held >= per_bucket && bucket + 1 < max_buckets) {
                    ++bucket;
                    open = false;
                    held = 0;
                }
                continue;
            }
            std::fill(bucket_below + bucket, bucket_below + bucket + (1 << own),
                      static_cast<std::int8_t>(split.shift));
            bucket += 1 << own;
            held = 0;
            if (bucket == max_buckets) { // the cells after it join its last bucket
                bucket = max_buckets - 1;
                open = true;
                held = per_bucket;
            }
        }
        const CellSplit& last = cell_splits[groups.cell.mask];
        groups.count = last.base + last.mask + 1;
        return groups;
    }
};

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

    int sample_per_bucket() const { return shared_per_bucket<Key>(threads); }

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
                        const std::int64_t to = h[k]++;
                        a.swap(r, to); // h[b] <= r throughout
                        a.prefetch(std::min(to + fetch_ahead, e[k] - 1));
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

    // Splits s; bounds[b]..bounds[b+1]-1 is then bucket b, whose keys agree
    // from bit below[b] up (-1 when not known). By a digit, that is the
    // digit's lowest bit; by cells, when the digit would leave buckets too
    // large, a split cell's. Returns the number of buckets, 0 when every key
    // is the same.
    int split(Span s, std::int64_t* bounds, std::int8_t* below,
              const sort_engine::KeyBounds& known = {},
              const CountedSplit<sort_engine::KeysOf<A>>* counted = nullptr) {
        Key low = static_cast<Key>(known.low);
        Key high = static_cast<Key>(known.high);
        if (known.known ? low == high : !key_range(s, low, high))
            return 0;
        const int top = top_bit(low, high);
        const Digit<Key> digit = digit_below<Key>(top, s.size());
        std::int64_t counts[max_buckets];
        // The plan and counts of a first split counted before, or its own.
        const bool ready = counted != nullptr && counted->counted && counted->shared &&
                           counted->lo == s.lo && counted->hi == s.hi;
        const CellPlan<Key>& plan = ready ? counted->cells : cells;
        bool by_cells = false;
        CellGroups<Key> groups;
        if (ready) {
            by_cells = counted->by_cells;
            groups = counted->groups;
            std::copy(counted->counts, counted->counts + counted->buckets(), counts);
        } else {
            cells.draw(a.keys(), s.lo, s.hi);
            by_cells = cells.skewed(digit);
            if (by_cells) {
                groups = cells.group(top, sample_per_bucket());
                count(s, groups, counts);
            }
        }
        // A sample that missed where most keys lie may put them all in one
        // bucket, which would never be split; a digit always splits.
        if (by_cells && *std::max_element(counts, counts + groups.buckets()) < s.size() / 2) {
            std::copy(plan.bucket_below, plan.bucket_below + groups.buckets(), below);
            move_into_buckets(s, groups, counts, bounds);
            return groups.buckets();
        }
        std::fill(below, below + digit.buckets(), static_cast<std::int8_t>(digit.shift));
        if (!ready || by_cells)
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
                 const FinalRows& final_rows, const sort_engine::KeyBounds& known,
                 const CountedSplit<sort_engine::KeysOf<A>>* counted) {
    const std::int64_t rows = hi - lo;
    SharedSplit<A> shared{a, threads, nullptr, nullptr, {}};
    const std::int64_t share = std::max<std::int64_t>(rows / (4 * threads), wide_from);
    const std::int64_t pending_cap = rows / share + 2;
    std::unique_ptr<Span[]> pending(new (std::nothrow) Span[static_cast<std::size_t>(pending_cap)]);
    struct Bucket {
        Span rows;
        int below; // see split
    };
    std::unique_ptr<Bucket[]> small(new (std::nothrow) Bucket[max_buckets]);
    if (!shared.make() || pending == nullptr || small == nullptr)
        return false;
    // While a writer follows the final rows, it keeps a core of its own.
    const int bucket_threads = threads_beside_writer(final_rows, threads);
    // The threads' scratches, in one block made here: memory that a thread
    // frees is kept by the allocator for that thread, and would stay taken
    // once the sort is done. Without the block each thread makes its own.
    const std::size_t scratch_bytes = Scratch::size_for(share, a.width());
    std::unique_ptr<unsigned char[]> scratches(
        new (std::nothrow) unsigned char[scratch_bytes * static_cast<std::size_t>(bucket_threads)]);
    std::atomic<int> next_scratch{0};
    std::int64_t pending_count = 0;
    pending[pending_count++] = {lo, hi};
    std::int64_t bounds[max_buckets + 1];
    std::int8_t below[max_buckets];
    while (pending_count > 0) {
        const Span s = pending[--pending_count];
        // Only the first range, the whole, may have known bounds and counts.
        const bool whole = s.lo == lo && s.hi == hi;
        const int buckets = shared.split(s, bounds, below, whole ? known : sort_engine::KeyBounds{},
                                         whole ? counted : nullptr);
        if (buckets == 0)
            final_rows(s.lo, s.hi); // every key the same
        int small_count = 0;
        for (int b = 0; b < buckets; ++b) {
            const Span bucket{bounds[b], bounds[b + 1]};
            if (bucket.size() > share)
                pending[pending_count++] = bucket; // disjoint and larger than share
            else if (bucket.size() > 1)
                small[small_count++] = {bucket, below[b]};
            else
                final_rows(bucket.lo, bucket.hi);
        }
        if (final_rows.mark == nullptr)
            std::sort(small.get(), small.get() + small_count, [](const Bucket& x, const Bucket& y) {
                return x.rows.size() > y.rows.size();
            });
        // Each thread sorts its buckets with a scratch of its own.
        next_scratch = 0;
        for_each_task_with(
            bucket_threads, small_count,
            [&] {
                Scratch scratch;
                if (scratches != nullptr)
                    scratch.lend(scratches.get() +
                                     scratch_bytes * static_cast<std::size_t>(next_scratch++),
                                 scratch_bytes);
                else
                    scratch.make(share, a.width());
                return scratch;
            },
            [&](std::int64_t k, Scratch& scratch) {
                const Bucket& bucket = small[static_cast<std::size_t>(k)];
                sort_span(a, bucket.rows.lo, bucket.rows.hi, bucket.below, nullptr, &scratch);
                final_rows(bucket.rows.lo, bucket.rows.hi);
            });
    }
    return true;
}

} // namespace radix_detail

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
