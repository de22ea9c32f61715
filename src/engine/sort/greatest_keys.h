// A lane for the chain of tree-driven steps (serial_sort.h) on parts whose
// pivot is their greatest key, as on a column that rises and then falls,
// where every step of the chain moves the greatest keys of its part to its
// end. Such a step is worked out from the positions of the keys equal to the
// pivot alone, which an index of the part's greatest keys gives at once,
// without the scans' searches through the tree. The lane makes exactly the
// exchanges of the plain step, in the same order:
//
//   1. When the pivot is the greatest key of lo..hi, no key of the part is
//      after it: the right scan stops wherever it stands, and the left scan
//      stops exactly at keys equal to the pivot. Let q1 < q2 < ... be their
//      positions before the step, and j = hi - t + 1 where the right scan
//      stands for the t-th pair. The exchanges before the t-th touched only
//      q1..q(t-1) and the positions after j, and the one after j holds a key
//      equal to the pivot since; so the left scan stops at qt when qt <= j,
//      and else at j + 1. Hence: qt < j exchanges qt with j, and the step
//      goes on from qt + 1 and j - 1 while qt + 1 <= j - 1, else ends with
//      the parts lo..j-1 and j..hi; qt = j ends with lo..j-1 and j+1..hi,
//      exchanging nothing; qt > j, or no qt left, ends with lo..j and
//      j+1..hi. (At t = 1 some qt <= hi exists: the pivot's own position.)
//   2. The index holds every row of the chain's part whose key is at least
//      `least`, with the position where it stands. A pass over the part on
//      the chain's thread finds them, passing over the blocks wholly inside
//      the part whose bound in the tree is below `least` (the tree's bounds
//      hold for those blocks, tree_partition.h 3), and over the runs of
//      such blocks that the tree's entries above them name (each such entry
//      is the greatest of those below it). A block the pass reads and finds
//      below `least` gets its bound set afresh from its keys, exact again,
//      with the entries above it, as a tree step sets a stale one
//      (tree_partition.h 4). `least` is then raised above any key that more
//      than 64 of the rows found share, which keeps it a bound on keys.
//      Every exchange inside the chain's part is told to the index, the
//      lane's own and those of the tree steps, and moves the entries of the
//      rows exchanged. A row of the part whose key is below `least` is not
//      in it, and no row enters the chain's part from outside (its parts
//      only shrink), so every row of the current part at or above `least` is
//      in the index. Rows that leave the part keep their entries, whose
//      positions lie outside the part from then on; they are passed over,
//      and never looked up again, since the index is told only of exchanges
//      inside the part.
//   3. So when an entry of the index stands inside the part, the greatest of
//      them has the part's greatest key g, and the entries of key g that
//      stand inside the part are all the positions of g there: the q's of 1.
//      When none stands there, the index knows nothing of the part's
//      greatest key and the step is a tree step.
//   4. Every exchange the lane makes widens the bounds of the tree's block
//      that the row from the far end lands in, as the tree step's exchanges
//      do, so the tree's bounds hold for the tree steps after it; the
//      chain's runs are cleared, which leaves no bound to hold. The rows of
//      the pivot's key land at hi, hi - 1, ... (at lo, lo + 1, ... in 5), in
//      the part the step splits off after the chain's (before it), whose
//      rows are final at once or sorted without the tree (its result is
//      that of equal keys). A block holding such a position is never again
//      wholly inside a part of the chain, and the tree is asked only about
//      blocks wholly inside the part (tree_partition.h 2; an entry above
//      them holds their bounds whatever a block beside them holds), so
//      those blocks are widened only when the chain may go on with the
//      split-off part, as it does when that part is the larger.
//   5. The least key. Reflect the positions of a part (p to lo + hi - p)
//      and reverse the order of its keys: the plain step with a given pivot
//      key becomes the plain step with that key on the reflected part, with
//      the same pairs exchanged in the same order, the scans trading places
//      (a left stop is a key not before the pivot, a right stop a key the
//      pivot is not before; reversed, each is the other's), and the parts
//      lo..j and i..hi trading places. Only the choice of the pivot is not
//      reflected (the middle row rounds down), and the lane takes the pivot's
//      key from the middle row itself. So when the pivot is the least key
//      of lo..hi, the step is the mirror of 1: with r1 > r2 > ... the
//      positions of the keys equal to it and i = lo + t - 1 where the left
//      scan stands for the t-th pair: rt > i exchanges i with rt and goes on
//      from i + 1 and rt - 1 while i + 1 <= rt - 1, else ends with the parts
//      lo..i and i+1..hi; rt = i ends with lo..i-1 and i+1..hi, exchanging
//      nothing; rt < i, or no rt left, ends with lo..i-1 and i..hi. The index
//      ranks keys reversed for such a lane (each key XOR a mask of ones, an
//      order-reversing map of the unsigned keys), and 2 to 4 hold word for
//      word with "greatest" read in that ranking: a block's bound on its
//      ranks is the rank of its least key, and a pass that finds it stale
//      raises that bound.
//
// Cost: a pass over the part and a radix sort of the rows it indexes (a
// merge when their keys run as a tent's or a V's do, key_runs.h), each time
// the index is built; then a step costs its exchanges and, for each moved
// row the index holds, a lookup of its entry: in a table of places when one
// fits, else among the entries next to the last one found, else through a
// directory of every 64th key that stays in the cache. The index is built
// again when its rows have left the part, at once while the lane split off
// most of them, else only after more steps alike.
#pragma once

#include "engine/sort/block_tree.h"
#include "engine/sort/carriers.h"
#include "engine/sort/key_runs.h"
#include "engine/sort/radix_sort.h"
#include "engine/sort/tree_partition.h"
#include "engine/value_table.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

namespace zav_sort {

namespace sort_engine {

// The rows of a part whose keys are at least `least`, sorted by key, each
// with the position where it stands, and a directory of every 64th entry's
// key, small enough to stay in the cache, that finds a key's entries.
template <class A> class GreatestKeys {
  public:
    using Key = typename A::Key;

    // Fewer rows a build than this are not worth a pass over the part.
    static constexpr std::int64_t least_entries = 1024;
    // A key with more rows than this is left out of the index (and so is
    // every key below it), so that finding a row's entry stays short.
    static constexpr std::int64_t most_equal = 64;

    bool ready() const { return top_ > 0; }

    // Indexes the greatest keys of lo..hi, or with `least_keys` its least
    // ones, within `memory` bytes, passing over the blocks that `tree`
    // bounds out of reach. false when there is no room or the first key
    // alone has too many rows; the index is then empty. It is built on the
    // chain's thread: built on several, the passes and the radix sort leave
    // its entries and the table's lines in the other cores' caches, which
    // made the chain's steps after a build slower than the build's gain.
    bool build(const A& a, BlockTree<A>& tree, std::int64_t lo, std::int64_t hi, std::size_t memory,
               bool least_keys) {
        top_ = 0;
        flip_ = least_keys ? static_cast<Key>(~Key{0}) : Key{0};
        if (!make_room(memory))
            return false;
        keep_room_for_places(hi - lo + 1, memory);
        Key least{};
        std::int64_t found = 0;
        if (!choose_least(a, tree, lo, hi, least, found))
            return false;
        if (!merge_runs(entries_.get(), found, room_ - found))
            radix_sort(Entries{entries_.get()}, 0, found, 1);
        // Only the keys above the highest key held too often stay.
        std::int64_t first = 0;
        for (std::int64_t e = found; e > 0;) {
            std::int64_t g = e - 1;
            while (g > 0 && entries_[g - 1].key == entries_[e - 1].key)
                --g;
            if (e - g > most_equal) {
                first = e;
                break;
            }
            e = g;
        }
        if (first == found)
            return false;
        if (first > 0) {
            std::copy(entries_.get() + first, entries_.get() + found, entries_.get());
            found -= first;
        }
        least_ = static_cast<Key>(entries_[0].key);
        for (std::int64_t d = 0; d * 64 < found; ++d)
            directory_[d] = entries_[d * 64].key;
        directory_size_ = (found + 63) / 64;
        place_entries(lo, hi, found, memory);
        top_ = found;
        count_ = found;
        return true;
    }

    // The mask that ranks keys for the index: none for the greatest keys,
    // every bit for the least (key ^ flip() reverses their order).
    Key flip() const { return flip_; }

    // The greatest rank among the entries standing in lo..hi; false when
    // none stands there (the index is then spent for this part).
    bool greatest(std::int64_t lo, std::int64_t hi, Key& key) {
        while (top_ > 0 && !inside(entries_[top_ - 1], lo, hi))
            --top_;
        if (top_ == 0)
            return false;
        key = static_cast<Key>(entries_[top_ - 1].key);
        return true;
    }

    // Tells the index that the rows at x and y (inside the part) were just
    // exchanged: the entry of each row it holds moves with the row.
    void exchanged(const A& a, std::int64_t x, std::int64_t y) {
        if (places_ != nullptr) {
            std::uint32_t& ex = places_[x - base_];
            std::uint32_t& ey = places_[y - base_];
            std::swap(ex, ey);
            if (ex != no_entry)
                entries_[ex].row = static_cast<std::uint64_t>(x);
            if (ey != no_entry)
                entries_[ey].row = static_cast<std::uint64_t>(y);
            return;
        }
        const Key at_x = a.key(x) ^ flip_; // this row came from y
        const Key at_y = a.key(y) ^ flip_;
        OrderEntry* from_y = at_x < least_ ? nullptr : entry_of(at_x, y);
        OrderEntry* from_x = at_y < least_ ? nullptr : entry_of(at_y, x);
        if (from_y != nullptr)
            from_y->row = static_cast<std::uint64_t>(x);
        if (from_x != nullptr)
            from_x->row = static_cast<std::uint64_t>(y);
    }

    // Lists the entries standing in lo..hi of the rank that greatest() gave,
    // ascending by position in `out` (room for most_equal); returns how many.
    int greatest_entries(std::int64_t lo, std::int64_t hi, OrderEntry** out) {
        int listed = 0;
        const std::uint64_t g = entries_[top_ - 1].key;
        for (std::int64_t e = top_ - 1; e >= 0 && entries_[e].key == g; --e) {
            if (!inside(entries_[e], lo, hi))
                continue;
            // Insertion into the sorted list: a key has at most most_equal rows.
            int k = listed++;
            for (; k > 0 && out[k - 1]->row > entries_[e].row; --k)
                out[k] = out[k - 1];
            out[k] = &entries_[e];
        }
        return listed;
    }

    // Tells the index that the row of entry `e` (at x) and the row at y,
    // whose key has the rank `at_x`, were just exchanged.
    void exchanged(OrderEntry* e, Key at_x, std::int64_t x, std::int64_t y) {
        if (places_ != nullptr) {
            std::uint32_t& ex = places_[x - base_];
            std::uint32_t& ey = places_[y - base_];
            std::swap(ex, ey);
            if (ex != no_entry)
                entries_[ex].row = static_cast<std::uint64_t>(x);
        } else if (!(at_x < least_)) {
            entry_of(at_x, y)->row = static_cast<std::uint64_t>(x);
        }
        e->row = static_cast<std::uint64_t>(y);
    }

    // Fetches ahead the rows of the keys a few steps below the greatest.
    void fetch_next(const A& a) const {
        constexpr std::int64_t ahead = 24;
        if (top_ > ahead)
            a.prefetch(static_cast<std::int64_t>(entries_[top_ - 1 - ahead].row));
    }

    // Empties the index; returns how many rows its last build held.
    std::int64_t spend() {
        top_ = 0;
        return count_;
    }

    // Empties the index and gives its memory back.
    void release() {
        top_ = 0;
        entries_.reset();
        directory_.reset();
        own_places_.reset();
        places_ = nullptr;
        place_room_ = 0;
        capacity_ = 0;
    }

  private:
    static constexpr std::uint32_t no_entry = ~std::uint32_t{0};

    // Where each row of lo..hi has its entry, when a table of 4 bytes a row
    // fits beside the entries in `memory`: a moved row's entry is then found
    // at once, without the directory.
    void place_entries(std::int64_t lo, std::int64_t hi, std::int64_t found, std::size_t memory) {
        const std::int64_t rows = hi - lo + 1;
        const std::size_t bytes = static_cast<std::size_t>(rows) * sizeof(std::uint32_t);
        const std::size_t held = static_cast<std::size_t>(found) * sizeof(OrderEntry);
        places_ = nullptr;
        // A table an earlier build of this lane took is used whatever this
        // build's memory, as the entries are.
        if (found >= static_cast<std::int64_t>(no_entry) ||
            (rows > place_room_ && held + bytes > memory))
            return;
        if (rows > place_room_) {
            own_places_.reset(new (std::nothrow) std::uint32_t[static_cast<std::size_t>(rows)]);
            place_room_ = own_places_ == nullptr ? 0 : rows;
            if (own_places_ == nullptr)
                return;
        }
        places_ = own_places_.get();
        base_ = lo;
        std::fill(places_, places_ + rows, no_entry);
        for (std::int64_t e = 0; e < found; ++e)
            places_[static_cast<std::int64_t>(entries_[e].row) - lo] =
                static_cast<std::uint32_t>(e);
    }

    // The entries a build of a part of `rows` rows may write (those it keeps
    // and a merge's buffer): fewer than the room holds when that lets the
    // table of places fit beside them (a moved row's entry is then found at
    // once), and leaves half the room.
    void keep_room_for_places(std::int64_t rows, std::size_t memory) {
        const std::size_t places = static_cast<std::size_t>(rows) * sizeof(std::uint32_t);
        room_ = capacity_;
        if (rows <= place_room_ || places >= memory)
            return;
        const auto beside = static_cast<std::int64_t>((memory - places) / sizeof(OrderEntry));
        if (2 * beside >= capacity_)
            room_ = std::min(capacity_, beside);
    }

    static bool inside(const OrderEntry& e, std::int64_t lo, std::int64_t hi) {
        const auto p = static_cast<std::int64_t>(e.row);
        return lo <= p && p <= hi;
    }

    // The entry of the row of key k at position p, which the index holds:
    // the directory names the 64 entries after which k's entries start.
    OrderEntry* entry_of(Key k, std::int64_t p) {
        const std::uint64_t key = k;
        const auto row = static_cast<std::uint64_t>(p);
        // Rows moved one after another tend to have neighbouring keys (a run
        // of them at the part's end): from the last entry found, the walk
        // goes towards the key over up to 16 entries of other keys, and
        // through the key's own entries from the first it meets.
        if (std::int64_t e = std::min(finger_, top_ - 1); e >= 0 && entries_[e].key != key) {
            const std::int64_t step = entries_[e].key < key ? 1 : -1;
            for (int walked = 0; walked < 16; ++walked) {
                e += step;
                if (e < 0 || e >= top_ || (entries_[e].key < key) != (step > 0))
                    break; // past the key's place
                if (entries_[e].key != key)
                    continue;
                for (; e >= 0 && e < top_ && entries_[e].key == key; e += step)
                    if (entries_[e].row == row) {
                        finger_ = e;
                        return &entries_[e];
                    }
                break;
            }
        }
        const std::uint64_t* d =
            std::lower_bound(directory_.get(), directory_.get() + directory_size_, key);
        const std::int64_t from = d == directory_.get() ? 0 : (d - directory_.get() - 1) * 64;
        OrderEntry* e =
            std::lower_bound(entries_.get() + from, entries_.get() + std::min(top_, from + 64), key,
                             [](const OrderEntry& x, std::uint64_t y) { return x.key < y; });
        while (e->row != row)
            ++e;
        finger_ = e - entries_.get();
        return e;
    }

    // The entries and the directory, within `memory`; kept from build to
    // build unless a build may have more than twice the room.
    bool make_room(std::size_t memory) {
        const auto rows = static_cast<std::int64_t>(memory / (sizeof(OrderEntry) + 1));
        if (entries_ != nullptr && rows <= 2 * capacity_)
            return true;
        entries_.reset();
        directory_.reset();
        if (rows < least_entries)
            return false;
        entries_.reset(new (std::nothrow) OrderEntry[static_cast<std::size_t>(rows)]);
        directory_.reset(new (std::nothrow) std::uint64_t[static_cast<std::size_t>(rows / 64 + 1)]);
        if (entries_ == nullptr || directory_ == nullptr) {
            entries_.reset();
            directory_.reset();
            return false;
        }
        capacity_ = rows;
        return true;
    }

    // Calls visit(p, rank) for each position p of lo..hi whose key's rank
    // (key ^ flip) is at least `least`, in order. A block wholly inside
    // lo..hi whose bound on its ranks in the tree is below `least` holds no
    // such key (the tree's bounds hold for such blocks) and is passed over;
    // for the greatest keys, the entries above it name the next block that
    // may hold one. A block wholly inside lo..hi that holds no such key has
    // that bound set to its greatest rank, with the entries above it, which
    // later builds then pass over (the lane's exchanges leave stale bounds
    // in the blocks its pivots' rows left).
    template <class Visit>
    static void visit_at_least(const A& a, BlockTree<A>& tree, std::int64_t lo, std::int64_t hi,
                               Key least, Key flip, Visit visit) {
        const std::int64_t first_in = tree.first_inside(lo);
        const std::int64_t end_in = tree.end_inside(hi);
        for (std::int64_t p = lo; p <= hi;) {
            const std::int64_t b = tree.block_of(p);
            const std::int64_t end = std::min(hi, tree.block_end(b));
            const bool inside = b >= first_in && b < end_in;
            if (inside && rank_bound(tree, b, flip) < least) {
                p = end + 1;
                // The entries above name runs of such blocks by their
                // greatest keys only.
                if (flip == Key{0}) {
                    Key passed{};
                    const std::int64_t next = tree.first_not_below(b + 1, end_in, least, passed);
                    p = std::max(p, tree.block_start(next < 0 ? end_in : next));
                }
                continue;
            }
            Key greatest = std::numeric_limits<Key>::min();
            for (; p <= end; ++p) {
                const Key k = a.key(p) ^ flip;
                greatest = std::max(greatest, k);
                if (!(k < least))
                    visit(p, k);
            }
            if (inside && greatest < least)
                set_rank_bound(tree, b, greatest, flip);
        }
    }

    // The tree's bound on the ranks of block b's keys: the bound on its
    // greatest key, or for the least keys, on its least key.
    static Key rank_bound(const BlockTree<A>& tree, std::int64_t b, Key flip) {
        return flip == Key{0} ? tree.greatest_bound(b) : static_cast<Key>(~tree.least_bound(b));
    }
    // Sets that bound afresh to `greatest`, the greatest rank of the block's
    // keys, with the entries above it.
    static void set_rank_bound(BlockTree<A>& tree, std::int64_t b, Key greatest, Key flip) {
        const auto key = static_cast<Key>(greatest ^ flip);
        if (flip == Key{0})
            tree.lower_greatest(b, key);
        else
            tree.raise_least(b, key);
    }

    // The rank of the key at p for the sample of choose_least. A carrier
    // whose rows lie in pages of a file (in_pages) would read a page for
    // each; there the rank of the tree's bound of p's block stands in for it
    // when the block lies inside lo..hi. That rank is at least the key's, so
    // `least` may come out higher and the index hold fewer rows; the count
    // decides what it holds.
    Key sampled_key(const A& a, const BlockTree<A>& tree, std::int64_t lo, std::int64_t hi,
                    std::int64_t p) const {
        if constexpr (requires { requires A::in_pages; }) {
            const std::int64_t b = tree.block_of(p);
            if (tree.block_start(b) >= lo && tree.block_end(b) <= hi)
                return rank_bound(tree, b, flip_);
        }
        return a.key(p) ^ flip_;
    }

    // Counts the keys of lo..hi at or above `least` and writes the entries
    // of as many as the room holds, in position order: when they all fit,
    // the index needs no second pass.
    std::int64_t count_and_collect(const A& a, BlockTree<A>& tree, std::int64_t lo, std::int64_t hi,
                                   Key least) {
        std::int64_t e = 0;
        visit_at_least(a, tree, lo, hi, least, flip_, [&](std::int64_t p, Key k) {
            if (e < capacity_)
                entries_[e] = {k, static_cast<std::uint64_t>(p)};
            ++e;
        });
        return e;
    }

    // A bound `least` whose keys fill at most the room: from a sample of the
    // part's keys, aiming at three quarters of the room, and higher while
    // they overflow; the entries are written as they are counted.
    bool choose_least(const A& a, BlockTree<A>& tree, std::int64_t lo, std::int64_t hi, Key& least,
                      std::int64_t& found) {
        constexpr std::int64_t most_sample = 4096;
        const std::int64_t rows = hi - lo + 1;
        const std::int64_t n = std::min(rows, most_sample);
        Key sample[most_sample]; // in position order
        Key ranked[most_sample]; // the same, as the selections leave them
        for (std::int64_t k = 0; k < n; ++k)
            sample[k] = sampled_key(a, tree, lo, hi, lo + k * (rows / n));
        std::copy(sample, sample + n, ranked);
        // A greatest key seen several times in the sample likely has too
        // many rows for the index, which would then keep nothing.
        const Key top = *std::max_element(sample, sample + n);
        const std::int64_t repeats = std::count(sample, sample + n, top);
        if (repeats >= 3 && repeats * (rows / n) > 4 * most_equal)
            return false;
        // The sample's key of a rank, from the top: the ranks tried only
        // shrink, so each selection works on what the last one left above.
        // Keys that run as a tent or a V above it leave room for merging
        // their runs: a sixth fewer are aimed at.
        std::int64_t rank = std::min(n - 1, n * (room_ / 4 * 3) / rows);
        bool run_tested = false;
        for (Key* from = ranked;;) {
            Key* const at = ranked + (n - 1 - rank);
            std::nth_element(from, at, ranked + n);
            from = at;
            least = *at;
            if (!run_tested) {
                run_tested = true;
                if (keys_run_from(sample, n, least)) {
                    rank = rank / 6 * 5;
                    continue;
                }
            }
            found = count_and_collect(a, tree, lo, hi, least);
            if (found <= room_)
                return true;
            if (rank == 0)
                return false;
            rank /= 2;
        }
    }

    std::unique_ptr<OrderEntry[]> entries_;
    std::unique_ptr<std::uint32_t[]> own_places_;
    std::int64_t place_room_ = 0;
    std::uint32_t* places_ = nullptr; // null: entries are found through the directory
    std::int64_t base_ = 0;           // the position of places_[0]
    std::int64_t finger_ = 0;         // the entry that entry_of found last
    std::unique_ptr<std::uint64_t[]> directory_;
    std::int64_t directory_size_ = 0;
    std::int64_t capacity_ = 0;
    std::int64_t room_ = 0; // the entries this build may write, at most capacity_
    std::int64_t count_ = 0;
    std::int64_t top_ = 0; // entries top_.. have left the part
    Key least_{};          // the least rank the index holds
    Key flip_{};           // the ranking: key ^ flip_
};

// The rows of the pivot's key that a step of the lane exchanges, as
// greatest_entries() lists them (ascending by position), with their
// positions before the step (an exchange may move an entry of the list: a
// row of the pivot's key from the part's far end), and the pivot's key.
template <class A> struct PivotRows {
    using Key = typename A::Key;
    OrderEntry* q[GreatestKeys<A>::most_equal];
    std::int64_t before[GreatestKeys<A>::most_equal];
    int listed;
    Key key;

    PivotRows(const A& a, GreatestKeys<A>& index, std::int64_t lo, std::int64_t hi)
        : listed(index.greatest_entries(lo, hi, q)),
          key(static_cast<Key>(q[0]->key ^ index.flip())) {
        for (int t = 0; t < listed; ++t)
            before[t] = static_cast<std::int64_t>(q[t]->row);
        index.fetch_next(a);
    }
};

// Exchanges the row of the pivot's t-th entry with the row at `other`, where
// the other scan stopped, and tells the index of it, and the tree of the row
// that came from `other`.
template <class A>
void exchange_pivot_row(const A& a, BlockTree<A>& tree, GreatestKeys<A>& index,
                        const PivotRows<A>& pivot, int t, std::int64_t other) {
    using Key = typename A::Key;
    const std::int64_t at = pivot.before[t];
    const Key moved = a.key(other);
    a.swap(at, other);
    tree.widen(tree.block_of(at), moved); // the pivot's row leaves the part (4)
    index.exchanged(pivot.q[t], static_cast<Key>(moved ^ index.flip()), at, other);
}

// Widens the bounds of the blocks of from..to to hold `key`.
template <class A>
void widen_blocks(BlockTree<A>& tree, std::int64_t from, std::int64_t to, typename A::Key key) {
    for (std::int64_t b = tree.block_of(from); b <= tree.block_of(to); ++b)
        tree.widen(b, key);
}

// The step of 1 on lo..hi, whose pivot is its part's greatest key, as
// greatest() gave it.
template <class A>
void partition_at_greatest(const A& a, BlockTree<A>& tree, GreatestKeys<A>& index, std::int64_t lo,
                           std::int64_t hi, std::int64_t& i_out, std::int64_t& j_out) {
    const PivotRows<A> pivot(a, index, lo, hi);
    std::int64_t j = hi;
    std::int64_t i = j + 1; // no pair left: the left scan stops at j + 1
    std::int64_t exchanged = 0;
    for (int t = 0; t < pivot.listed; ++t) {
        const std::int64_t at = pivot.before[t];
        if (at > j)
            break;
        if (at == j) {
            --j;
            break;
        }
        exchange_pivot_row(a, tree, index, pivot, t, j);
        ++exchanged;
        i = at + 1;
        --j;
        if (i > j)
            break;
        i = j + 1;
    }
    if (exchanged > 0 && hi - i >= j - lo) // the chain may go on with i..hi (4)
        widen_blocks(tree, hi - exchanged + 1, hi, pivot.key);
    i_out = i;
    j_out = j;
}

// The step of 5 on lo..hi, whose pivot is its part's least key, as
// greatest() gave its rank: the mirror of partition_at_greatest.
template <class A>
void partition_at_least(const A& a, BlockTree<A>& tree, GreatestKeys<A>& index, std::int64_t lo,
                        std::int64_t hi, std::int64_t& i_out, std::int64_t& j_out) {
    const PivotRows<A> pivot(a, index, lo, hi);
    std::int64_t i = lo;
    std::int64_t j = i - 1; // no pair left: the right scan stops at i - 1
    std::int64_t exchanged = 0;
    for (int t = pivot.listed - 1; t >= 0; --t) { // the positions from the right
        const std::int64_t at = pivot.before[t];
        if (at < i)
            break;
        if (at == i) {
            ++i;
            break;
        }
        exchange_pivot_row(a, tree, index, pivot, t, i);
        ++exchanged;
        j = at - 1;
        ++i;
        if (j < i)
            break;
        j = i - 1;
    }
    if (exchanged > 0 && j - lo >= hi - i) // the chain may go on with lo..j (4)
        widen_blocks(tree, lo, lo + exchanged - 1, pivot.key);
    i_out = i;
    j_out = j;
}

// What a step of the lane was: a tree step, or a step at the greatest key
// (the rows after the chain's part then all hold the pivot's key) or at the
// least (the rows before it).
enum class LaneStep { tree, at_greatest, at_least };

// The lane of the chains of one thread: the index, built once a chain's
// steps look like one of the lane's (each splits off at most two rows after
// the part it leaves, or before it), of the greatest or the least keys
// accordingly, and again while it pays. A chain inside a part split off
// another chain takes the lane over, so that a thread holds one index; the
// chain it came from starts afresh when it goes on.
template <class A> struct GreatestLane {
    using Key = typename A::Key;
    static constexpr std::int64_t least_rows = 1024;
    static constexpr std::int64_t least_wait = 16;
    static constexpr std::int64_t most_wait = std::int64_t{1} << 20;

    GreatestKeys<A> index;
    std::int64_t alike = 0;         // tree steps in a row that looked like the lane's
    bool least_side = false;        // ... like those at the least key
    std::int64_t wait = least_wait; // such steps before the index is built
    std::int64_t moved = 0;         // rows the lane's steps split off since the build
    int chains = 0;                 // chains that used the lane
    int owner = 0;                  // the chain that uses it now

    // A name for a new chain.
    int join() { return ++chains; }

    // One step of `chain` on lo..hi: the lane's when its pivot is the
    // greatest (least) key the index holds, else the tree's, with the index
    // told of its exchanges. A build of the index on a part of n rows takes
    // room.lane_memory(n) bytes.
    template <class Room>
    LaneStep step(int chain, const A& a, BlockTree<A>& tree, ScanRuns<Key>& runs, std::int64_t lo,
                  std::int64_t hi, std::int64_t& i, std::int64_t& j, const Room& room) {
        if (owner != chain) {
            owner = chain;
            index.spend();
            alike = 0;
            wait = least_wait;
        }
        if (!index.ready() && alike >= wait && hi - lo + 1 >= least_rows) {
            alike = 0;
            moved = 0;
            const std::int64_t rows = hi - lo + 1;
            if (!index.build(a, tree, lo, hi, room.lane_memory(rows), least_side))
                wait = std::min(most_wait, 4 * wait);
        }
        if (index.ready()) {
            Key greatest{};
            if (!index.greatest(lo, hi, greatest)) {
                // Spent: built again at once when the lane split off most
                // of what it held, else only after more steps alike.
                const std::int64_t held = index.spend();
                wait = 2 * moved >= held ? 0 : std::min(most_wait, 4 * wait);
            } else if ((a.key(lo + (hi - lo) / 2) ^ index.flip()) == greatest) {
                const bool at_least = index.flip() != Key{0};
                if (at_least)
                    partition_at_least(a, tree, index, lo, hi, i, j);
                else
                    partition_at_greatest(a, tree, index, lo, hi, i, j);
                if (runs.from < runs.to)
                    runs = {};
                moved += at_least ? j - lo + 1 : hi - i + 1;
                return at_least ? LaneStep::at_least : LaneStep::at_greatest;
            }
        }
        i = lo;
        j = hi;
        if (index.ready()) {
            partition_tree(a, tree, runs, lo, hi, i, j,
                           [&](std::int64_t x, std::int64_t y) { index.exchanged(a, x, y); });
        } else {
            partition_tree(a, tree, runs, lo, hi, i, j);
        }
        // A step like the lane's at one end, after one like it at the other,
        // starts the count afresh.
        const bool at_greatest = hi - i + 1 <= 2 && j - lo >= hi - i;
        const bool at_least = j - lo + 1 <= 2 && hi - i >= j - lo;
        if (at_greatest || at_least) {
            alike = at_least == least_side ? alike + 1 : 1;
            least_side = at_least;
        } else {
            alike = 0;
        }
        return LaneStep::tree;
    }
};

} // namespace sort_engine

} // namespace zav_sort
