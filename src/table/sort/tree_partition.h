// A partition step driven by a tree of the keys, for parts on which the
// middle pivot splits badly.
//
// Each scan of a step looks for its next stop: the first position at or
// after i whose key is not before the pivot, or the last position at or
// before j that the pivot is not before. A plain scan walks there key by key,
// which is what makes a step cost the whole part when the pivot splits off a
// few rows. Here the keys of a part are summarised block by block (the least
// and the greatest key of every 64 positions) in a segment tree over the
// blocks, so each stop is found in O(log n): the scan walks the rest of its
// own block, asks the tree for the first (last) block that can hold a stop,
// and walks that block. The step makes exactly the exchanges of the plain
// step, in the same order, because every stop it finds is the one the plain
// scan would find:
//
//   1. The scans never need to look past a position known to stop them: the
//      pivot's own position before the first exchange, and afterwards the
//      position just exchanged on the other side (which now holds a key that
//      stops this scan). Call it the limit; the plain scan stops at or
//      before it, so the search covers i..limit only.
//   2. The blocks strictly between the block of i and the block of the limit
//      hold only positions that no exchange of this step has touched yet:
//      left exchanges lie before i, right exchanges at or after the limit.
//   3. Every block that lies wholly inside the part has an exact summary at
//      the start of a step: the tree is built for the part that switched to
//      this mode, and every block an exchange touches is summarised afresh
//      (when the scan leaves it, at the latest when the step ends). Parts
//      left to the ordinary steps are disjoint from the parts still driven
//      by this tree, so the blocks the tree is asked about are never stale.
//   4. So the tree names the first block with a stop among the blocks of 2,
//      and the walks of the blocks of i and of the limit find the stops the
//      tree is not asked about. The walks read the real keys; a block whose
//      summary promised a stop it does not hold (which 3 rules out) would
//      only cost time: the search then goes on with the next block.
//
// A step costs O((e + 1) (64 + log n)) for e exchanges, and e never exceeds
// the rows of the smaller part plus one, so the steps of a part cost
// O(n log^2 n) in all however unevenly the pivots split.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

namespace sort_engine {

// The least and greatest key of each block of a range, in a segment tree over
// the blocks: the leaf of block b is node blocks + b, the children of node k
// are nodes 2k and 2k + 1, and node 1 is the root.
template <class A> class BlockTree {
  public:
    using Key = typename A::Key;
    // Blocks of 2^block_shift positions; the tree costs 4 keys a block (a
    // least and a greatest key for each leaf and each inner node).
    BlockTree(const A& a, std::int64_t first, std::int64_t last, int block_shift)
        : a_(a), first_(first), last_(last), block_shift_(block_shift) {}

    // Summarises every block. false when the tree's memory cannot be obtained.
    bool build() {
        blocks_ = ((last_ - first_) >> block_shift_) + 1;
        leaves_ = blocks_;
        low_.reset(new (std::nothrow) Key[static_cast<std::size_t>(2 * leaves_)]);
        high_.reset(new (std::nothrow) Key[static_cast<std::size_t>(2 * leaves_)]);
        if (low_ == nullptr || high_ == nullptr)
            return false;
        for (std::int64_t b = 0; b < blocks_; ++b)
            summarise_leaf(b);
        for (std::int64_t node = leaves_ - 1; node >= 1; --node) {
            low_[node] = std::min(low_[2 * node], low_[2 * node + 1]);
            high_[node] = std::max(high_[2 * node], high_[2 * node + 1]);
        }
        return true;
    }

    std::int64_t block_of(std::int64_t position) const {
        return (position - first_) >> block_shift_;
    }
    std::int64_t block_start(std::int64_t b) const { return first_ + (b << block_shift_); }
    std::int64_t block_end(std::int64_t b) const {
        return std::min(last_, block_start(b) + (std::int64_t{1} << block_shift_) - 1);
    }

    // Summarises block b afresh from its keys.
    void refresh(std::int64_t b) {
        summarise_leaf(b);
        for (std::int64_t node = (leaves_ + b) / 2; node >= 1 && combine(node); node /= 2) {
        }
    }

    // The first block of from..to-1 whose greatest key is not before the
    // pivot (may hold a left stop), or -1.
    std::int64_t first_not_below(std::int64_t from, std::int64_t to, Key pivot) const {
        std::int64_t l = from + leaves_;
        std::int64_t r = to + leaves_;
        std::int64_t right_nodes[64];
        int right_count = 0;
        while (l < r) {
            if ((l & 1) != 0) {
                if (!(high_[l] < pivot))
                    return descend_first(l, pivot);
                ++l;
            }
            if ((r & 1) != 0)
                right_nodes[right_count++] = --r;
            l /= 2;
            r /= 2;
        }
        for (int k = right_count - 1; k >= 0; --k)
            if (!(high_[right_nodes[k]] < pivot))
                return descend_first(right_nodes[k], pivot);
        return -1;
    }

    // The last block of from..to-1 whose least key the pivot is not before
    // (may hold a right stop), or -1.
    std::int64_t last_not_above(std::int64_t from, std::int64_t to, Key pivot) const {
        std::int64_t l = from + leaves_;
        std::int64_t r = to + leaves_;
        std::int64_t left_nodes[64];
        int left_count = 0;
        while (l < r) {
            if ((l & 1) != 0)
                left_nodes[left_count++] = l++;
            if ((r & 1) != 0) {
                --r;
                if (!(pivot < low_[r]))
                    return descend_last(r, pivot);
            }
            l /= 2;
            r /= 2;
        }
        for (int k = left_count - 1; k >= 0; --k)
            if (!(pivot < low_[left_nodes[k]]))
                return descend_last(left_nodes[k], pivot);
        return -1;
    }

  private:
    void summarise_leaf(std::int64_t b) {
        const std::int64_t end = block_end(b);
        Key low = a_.key(block_start(b));
        Key high = low;
        for (std::int64_t p = block_start(b) + 1; p <= end; ++p) {
            const Key k = a_.key(p);
            low = std::min(low, k);
            high = std::max(high, k);
        }
        low_[leaves_ + b] = low;
        high_[leaves_ + b] = high;
    }
    // Summarises an inner node from its children; false when it is unchanged
    // (and so are the nodes above it).
    bool combine(std::int64_t node) {
        const Key low = std::min(low_[2 * node], low_[2 * node + 1]);
        const Key high = std::max(high_[2 * node], high_[2 * node + 1]);
        const bool changed = low != low_[node] || high != high_[node];
        low_[node] = low;
        high_[node] = high;
        return changed;
    }
    std::int64_t descend_first(std::int64_t node, Key pivot) const {
        while (node < leaves_)
            node = !(high_[2 * node] < pivot) ? 2 * node : 2 * node + 1;
        return node - leaves_;
    }
    std::int64_t descend_last(std::int64_t node, Key pivot) const {
        while (node < leaves_)
            node = !(pivot < low_[2 * node + 1]) ? 2 * node + 1 : 2 * node;
        return node - leaves_;
    }

    const A& a_;
    std::int64_t first_;
    std::int64_t last_;
    int block_shift_;
    std::int64_t blocks_ = 0;
    std::int64_t leaves_ = 0;
    std::unique_ptr<Key[]> low_;
    std::unique_ptr<Key[]> high_;
};

// The first position of i..limit whose key is not before the pivot; the key
// at `limit` is known not to be before it.
template <class A>
std::int64_t next_left_stop(const A& a, const BlockTree<A>& tree, typename A::Key pivot,
                            std::int64_t i, std::int64_t limit) {
    const std::int64_t own = tree.block_of(i);
    const std::int64_t last = tree.block_of(limit);
    // A scan that starts a block before the limit's block may ask the tree
    // about that block too; else it walks the rest of it.
    const bool whole = own < last && i == tree.block_start(own);
    if (!whole)
        for (std::int64_t p = i, end = own == last ? limit : tree.block_end(own); p <= end; ++p)
            if (!(a.key(p) < pivot))
                return p;
    for (std::int64_t b = tree.first_not_below(whole ? own : own + 1, last, pivot); b >= 0;
         b = tree.first_not_below(b + 1, last, pivot)) {
        for (std::int64_t p = tree.block_start(b), end = tree.block_end(b); p <= end; ++p)
            if (!(a.key(p) < pivot))
                return p;
    }
    for (std::int64_t p = tree.block_start(last); p < limit; ++p)
        if (!(a.key(p) < pivot))
            return p;
    return limit;
}

// The last position of limit..j that the pivot is not before; the pivot is
// known not to be before the key at `limit`.
template <class A>
std::int64_t next_right_stop(const A& a, const BlockTree<A>& tree, typename A::Key pivot,
                             std::int64_t j, std::int64_t limit) {
    const std::int64_t own = tree.block_of(j);
    const std::int64_t last = tree.block_of(limit);
    const bool whole = own > last && j == tree.block_end(own);
    if (!whole)
        for (std::int64_t p = j, end = own == last ? limit : tree.block_start(own); p >= end; --p)
            if (!(pivot < a.key(p)))
                return p;
    for (std::int64_t b = tree.last_not_above(last + 1, whole ? own + 1 : own, pivot); b >= 0;
         b = tree.last_not_above(last + 1, b, pivot)) {
        for (std::int64_t p = tree.block_end(b), end = tree.block_start(b); p >= end; --p)
            if (!(pivot < a.key(p)))
                return p;
    }
    for (std::int64_t p = tree.block_end(last); p > limit; --p)
        if (!(pivot < a.key(p)))
            return p;
    return limit;
}

// One partition step of lo..hi (lo < hi, inside the tree's range) with the
// middle row's key as pivot, stops found through the tree. On return the
// parts are lo..j and i..hi, and every block the step touched is summarised
// afresh.
template <class A>
void partition_tree(const A& a, BlockTree<A>& tree, std::int64_t lo, std::int64_t hi,
                    std::int64_t& i_out, std::int64_t& j_out) {
    const std::int64_t middle = lo + (hi - lo) / 2;
    const typename A::Key pivot = a.key(middle);
    std::int64_t i = lo;
    std::int64_t j = hi;
    std::int64_t left_limit = middle;
    std::int64_t right_limit = middle;
    std::int64_t touched_left = -1; // block of the last left exchange, not yet summarised
    std::int64_t touched_right = -1;
    auto touch = [&tree](std::int64_t& touched, std::int64_t b) {
        if (touched != b) {
            if (touched >= 0)
                tree.refresh(touched);
            touched = b;
        }
    };
    do {
        i = next_left_stop(a, tree, pivot, i, left_limit);
        j = next_right_stop(a, tree, pivot, j, right_limit);
        if (i > j)
            break;
        if (i != j) {
            a.swap(i, j);
            left_limit = j;
            right_limit = i;
            touch(touched_left, tree.block_of(i));
            touch(touched_right, tree.block_of(j));
        }
        ++i;
        --j;
    } while (i <= j);
    if (touched_left >= 0)
        tree.refresh(touched_left);
    if (touched_right >= 0 && touched_right != touched_left)
        tree.refresh(touched_right);
    i_out = i;
    j_out = j;
}

} // namespace sort_engine
