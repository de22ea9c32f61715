// Bounds on the keys of a range, block by block, in eight-way levels
// (BlockTree): the tree that the tree-driven partition step (tree_partition.h)
// asks for the first or last block that may hold a stop; and the walks of a
// range's keys that look for one.
#pragma once

#include "engine/sort/carriers.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

namespace zav_sort {

namespace sort_engine {

// The first position of from..to whose key meets `stop`, else to + 1; and
// walking down, the first of from..to (from >= to) from the top, else to - 1.
// A carrier whose keys lie in runs in memory (the pages of a table on file)
// walks each run itself, through find_up and find_down; else the keys are
// read one by one.
template <class A, class Stop>
std::int64_t find_key_up(const A& a, std::int64_t from, std::int64_t to, Stop stop) {
    if constexpr (requires { a.find_up(from, to, stop); }) {
        return a.find_up(from, to, stop);
    } else {
        for (std::int64_t p = from; p <= to; ++p)
            if (stop(a.key(p)))
                return p;
        return to + 1;
    }
}
template <class A, class Stop>
std::int64_t find_key_down(const A& a, std::int64_t from, std::int64_t to, Stop stop) {
    if constexpr (requires { a.find_down(from, to, stop); }) {
        return a.find_down(from, to, stop);
    } else {
        for (std::int64_t p = from; p >= to; --p)
            if (stop(a.key(p)))
                return p;
        return to - 1;
    }
}

// Bounds on the least and the greatest key of each block of a range, kept
// in levels: level 0 bounds each block, and each entry of level k + 1 is the
// least (greatest) of 8 consecutive entries of level k, so every entry above
// level 0 is exactly the least (greatest) of the entries below it.
template <class A> class BlockTree {
  public:
    using Key = typename A::Key;

    // Blocks of 2^block_shift positions; the levels cost about 2.3 keys a
    // block (a least and a greatest key on each level).
    BlockTree(const A& a, std::int64_t first, std::int64_t last, int block_shift)
        : a_(a), first_(first), last_(last), block_shift_(block_shift) {}

    // Summarises every block, its bounds kept in `room` (`room_bytes` bytes,
    // aligned for keys) when they fit there, else in memory of its own.
    // false when the memory cannot be obtained.
    bool build(void* room = nullptr, std::size_t room_bytes = 0) {
        std::int64_t total = 0;
        for (std::int64_t size = ((last_ - first_) >> block_shift_) + 1;; size = (size + 7) / 8) {
            offset_[levels_] = total;
            size_[levels_] = size;
            total += size;
            ++levels_;
            if (size == 1)
                break;
        }
        const auto keys = static_cast<std::size_t>(total);
        if (room != nullptr && room_bytes / sizeof(Key) >= 2 * keys) {
            low_ = static_cast<Key*>(room);
            high_ = low_ + keys;
        } else {
            own_low_.reset(new (std::nothrow) Key[keys]);
            own_high_.reset(new (std::nothrow) Key[keys]);
            if (own_low_ == nullptr || own_high_ == nullptr)
                return false;
            low_ = own_low_.get();
            high_ = own_high_.get();
        }
        summarise(first_, last_);
        return true;
    }

    // Whether the tree covers lo..hi.
    bool covers(std::int64_t lo, std::int64_t hi) const { return first_ <= lo && hi <= last_; }

    // Summarises afresh, from their keys, the blocks that lie wholly inside
    // lo..hi, so that a part taking over the tree from the part it lies in
    // starts with exact bounds.
    void summarise(std::int64_t lo, std::int64_t hi) {
        for (std::int64_t b = first_inside(lo), to = end_inside(hi); b < to; ++b)
            summarise_block(b);
        combine_above(lo, hi);
    }

    // The first block wholly inside a part starting at lo, and the block
    // after the last one wholly inside a part ending at hi.
    std::int64_t first_inside(std::int64_t lo) const {
        return block_of(lo) + (lo == block_start(block_of(lo)) ? 0 : 1);
    }
    std::int64_t end_inside(std::int64_t hi) const {
        return block_of(hi) + (hi == block_end(block_of(hi)) ? 1 : 0);
    }

    // Sets the entries above the blocks wholly inside lo..hi afresh from
    // the entries below them.
    void combine_above(std::int64_t lo, std::int64_t hi) {
        std::int64_t from = first_inside(lo);
        std::int64_t to = end_inside(hi);
        for (int k = 1; k < levels_ && from < to; ++k) {
            from /= 8;
            to = (to + 7) / 8;
            for (std::int64_t e = from; e < to; ++e)
                combine(k, e);
        }
    }

    std::int64_t block_of(std::int64_t position) const {
        return (position - first_) >> block_shift_;
    }
    std::int64_t block_start(std::int64_t b) const { return first_ + (b << block_shift_); }
    std::int64_t block_end(std::int64_t b) const {
        return std::min(last_, block_start(b) + (std::int64_t{1} << block_shift_) - 1);
    }

    // The bounds on the greatest and on the least key of block b.
    Key greatest_bound(std::int64_t b) const { return high_[b]; }
    Key least_bound(std::int64_t b) const { return low_[b]; }

    // Lowers the greatest key of block b to `greatest`, the greatest of its
    // keys, when a search found that its bound went stale (it holds no key
    // that great), and raises the least key likewise.
    void lower_greatest(std::int64_t b, Key greatest) {
        set_afresh(b, greatest, high_, [](Key x, Key y) { return std::max(x, y); });
    }
    void raise_least(std::int64_t b, Key least) {
        set_afresh(b, least, low_, [](Key x, Key y) { return std::min(x, y); });
    }

    // Widens the bounds of block b to hold `key`.
    void widen(std::int64_t b, Key key) {
        for (int k = 0; k < levels_; ++k, b >>= 3) {
            Key& low = low_[offset_[k] + b];
            Key& high = high_[offset_[k] + b];
            if (!(key < low) && !(high < key))
                break; // this entry and the ones above already hold it
            low = std::min(low, key);
            high = std::max(high, key);
        }
    }

    // The first block of from..to-1 whose greatest key may not be before the
    // pivot (may hold a left stop), or -1. An entry that starts its group
    // is looked at through the entry above it, which covers it and the
    // entries after it: the search wants the first, so covering more on the
    // far side costs nothing but the check against `to`. `passed` is raised
    // to the greatest key of the entries passed over, which cover every
    // block from `from` up to the one found (or to `to`).
    std::int64_t first_not_below(std::int64_t from, std::int64_t to, Key pivot, Key& passed) const {
        if (from >= to)
            return -1;
        int k = 0;
        std::int64_t e = from;
        for (;;) {
            while ((e & 7) == 0 && k + 1 < levels_) {
                e >>= 3;
                ++k;
            }
            const Key* high = high_ + offset_[k];
            const std::int64_t group_end = std::min(size_[k], (e | 7) + 1);
            for (; e < group_end; ++e) {
                if ((e << (3 * k)) >= to)
                    return -1;
                if (!(high[e] < pivot))
                    return descend_first(k, e, pivot, to, passed);
                passed = std::max(passed, high[e]);
            }
            if (group_end == size_[k] || k + 1 == levels_)
                return -1;
            e = group_end >> 3; // the next group, one level up
            ++k;
        }
    }

    // The last block of from..to-1 whose least key the pivot may not be
    // before (may hold a right stop), or -1; the mirror image of
    // first_not_below, with `passed` lowered to the least key passed over.
    std::int64_t last_not_above(std::int64_t from, std::int64_t to, Key pivot, Key& passed) const {
        if (from >= to)
            return -1;
        int k = 0;
        std::int64_t e = to - 1;
        for (;;) {
            while (((e & 7) == 7 || e == size_[k] - 1) && k + 1 < levels_) {
                e >>= 3;
                ++k;
            }
            const Key* low = low_ + offset_[k];
            const std::int64_t group_start = e & ~std::int64_t{7};
            for (; e >= group_start; --e) {
                if (((e + 1) << (3 * k)) <= from)
                    return -1;
                if (!(pivot < low[e]))
                    return descend_last(k, e, pivot, from, passed);
                passed = std::min(passed, low[e]);
            }
            if (group_start == 0 || k + 1 == levels_)
                return -1;
            e = (group_start >> 3) - 1; // the previous group, one level up
            ++k;
        }
    }

  private:
    // Sets one bound of block b (in `bounds`, each entry the `pick` of the
    // entries below it) to `bound`. An entry above changes only if it came
    // from the entry below, so the climb stops at the first entry that did
    // not.
    template <class Pick> void set_afresh(std::int64_t b, Key bound, Key* bounds, Pick pick) {
        Key old = bounds[b];
        bounds[b] = bound;
        for (int k = 1; k < levels_ && bound != old; ++k) {
            const std::int64_t e = b >> 3;
            Key& above = bounds[offset_[k] + e];
            if (above != old)
                break;
            const Key* below = bounds + offset_[k - 1];
            bound = below[8 * e];
            for (std::int64_t c = 8 * e + 1, end = std::min(size_[k - 1], 8 * e + 8); c < end; ++c)
                bound = pick(bound, below[c]);
            old = above;
            above = bound;
            b = e;
        }
    }
    void summarise_block(std::int64_t b) {
        key_bounds(a_, block_start(b), block_end(b) + 1, low_[b], high_[b]);
    }
    // Entry e of level k from the entries below it; false when it is
    // unchanged (and so are the entries above it).
    bool combine(int k, std::int64_t e) {
        const Key* low_below = low_ + offset_[k - 1];
        const Key* high_below = high_ + offset_[k - 1];
        const std::int64_t end = std::min(size_[k - 1], 8 * e + 8);
        Key low = low_below[8 * e];
        Key high = high_below[8 * e];
        for (std::int64_t c = 8 * e + 1; c < end; ++c) {
            low = std::min(low, low_below[c]);
            high = std::max(high, high_below[c]);
        }
        Key& low_here = low_[offset_[k] + e];
        Key& high_here = high_[offset_[k] + e];
        const bool changed = low != low_here || high != high_here;
        low_here = low;
        high_here = high;
        return changed;
    }
    // The first block under entry e of level k whose greatest key is not
    // before the pivot (one exists: an entry is the greatest of those below
    // it), or -1 when it lies at or after `to`.
    std::int64_t descend_first(int k, std::int64_t e, Key pivot, std::int64_t to,
                               Key& passed) const {
        for (; k > 0; --k) {
            const Key* high = high_ + offset_[k - 1];
            std::int64_t c = 8 * e;
            for (; high[c] < pivot; ++c)
                passed = std::max(passed, high[c]);
            e = c;
        }
        return e < to ? e : -1;
    }
    std::int64_t descend_last(int k, std::int64_t e, Key pivot, std::int64_t from,
                              Key& passed) const {
        for (; k > 0; --k) {
            const Key* low = low_ + offset_[k - 1];
            std::int64_t c = std::min(size_[k - 1], 8 * e + 8) - 1;
            for (; pivot < low[c]; --c)
                passed = std::min(passed, low[c]);
            e = c;
        }
        return e >= from ? e : -1;
    }

    static constexpr int max_levels = 24; // 8^23 blocks is more than any table has
    const A& a_;
    std::int64_t first_;
    std::int64_t last_;
    int block_shift_;
    int levels_ = 0;
    std::int64_t offset_[max_levels] = {};
    std::int64_t size_[max_levels] = {};
    Key* low_ = nullptr;
    Key* high_ = nullptr;
    std::unique_ptr<Key[]> own_low_;
    std::unique_ptr<Key[]> own_high_;
};

} // namespace sort_engine

} // namespace zav_sort
