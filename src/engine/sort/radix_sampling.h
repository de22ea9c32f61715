// The radix sort's digits and its cells (see radix_sort.h): the digit of a
// range, just below the highest bit in which its smallest and largest key
// differ; and for ranges of a million rows or more, the sample of keys that
// tells whether the digit would leave buckets too large, with the cells that
// split such a range evenly instead (CellPlan, CellGroups).
#pragma once

#include "engine/sort/carriers.h"
#include "engine/sort/final_rows.h"
#include "engine/sort/key_codec.h"
#include "engine/sort/spread_sample.h"
#include "engine/value_table.h"
#include "platform/parallel.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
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

} // namespace radix_detail

} // namespace zav_sort
