// The radix sort's split of one large range by all threads together (see
// radix_sort.h): counts over blocks in parallel, then rounds in which each
// thread fills its stripe of every bucket from its own stripes, the rest
// placed by one thread; then the buckets sorted one per thread.
#pragma once

#include "engine/sort/radix_counted.h"
#include "platform/parallel.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

namespace zav_sort {

namespace radix_detail {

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

} // namespace zav_sort
