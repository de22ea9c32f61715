// Whether the recoded sort keys of a table are pairwise distinct, decided
// before anything is moved. "Distinct" is exact; "not known distinct" may also
// mean that the test ran out of memory, and then the caller sorts by the exact
// procedure anyway.
//
// When no two keys are equal under "before", every correct sort gives the one
// order that the procedure gives, so any sorting method may produce it.
//
// The test, within a memory budget and on several threads:
//   1. A sample of keys spread over the table is sorted; a tie there is a tie
//      of the table, which rejects tables with few key values at once.
//   2. Every key sets two bits of one word of a filter, chosen by its hash.
//      A key whose bits were both set already is a candidate: the later of
//      any two equal keys always is one. Several threads set the bits by
//      atomic or, so the later is the one that set its bits second.
//   3. The candidates are sorted (a tie among them is a tie of the table),
//      and a second pass looks every key of the table up among them (behind
//      a small filter) and flags the candidate found. A candidate found twice
//      is a tie. A candidate is kept as the hash of its key: the hash is a
//      bijection of the 64-bit values, so hashes are equal exactly when keys
//      are, and sorting them orders the candidates by hash at once.
// More candidates than the budget holds give "not known distinct". Tables of
// up to 131,072 rows are tested by sorting a copy of their keys.
//
// Keys are read through a reader with `Key key(std::int64_t row) const`
// returning an unsigned integer whose "<" is "before" (see key_codec.h), such
// as a carrier of the rows or of (key, row) entries.
#pragma once

#include "engine/sort/carriers.h"
#include "engine/sort/key_codec.h"
#include "engine/sort/sort_context.h"
#include "engine/sort/spread_sample.h"
#include "engine/value_table.h"
#include "platform/memory_advice.h"
#include "platform/parallel.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

namespace zav_sort {

// A count of the keys by bins that the test's last pass, which reads every
// key of the table, may take on the way: once the first pass has found the
// keys' bounds, `start` says into how many bins (at most 2048; 0 for none),
// `bin` gives a key's bin, `add` takes the counts of some rows (from several
// threads, each call whole), and `done` follows when every row was counted.
struct NoKeyCount {
    int start(const sort_engine::KeyBounds&) { return 0; }
    unsigned bin(std::uint64_t) const { return 0; }
    void add(const std::uint32_t*, int) {}
    void done() {}
};

namespace distinct_keys_detail {

constexpr std::int64_t block_rows = 1 << 16;
constexpr int most_bins = 2048;
// Tables up to this many rows are tested by sorting a copy of all their keys.
constexpr std::int64_t copied_rows = 1 << 17;
// The sample of step 1.
constexpr std::int64_t sample_rows = 1 << 14;

// Whether two neighbours of `values` are equal; the first such value goes to
// `tie`.
inline bool neighbours_tie(const std::uint64_t* values, std::int64_t count, KnownTie& tie) {
    const std::uint64_t* found = std::adjacent_find(values, values + count);
    if (found == values + count)
        return false;
    tie = {true, *found};
    return true;
}

// The same on up to `threads` threads, each on a piece of `values` and the
// first value after it; one tie found goes to `tie`.
inline bool neighbours_tie(const std::uint64_t* values, std::int64_t count, int threads,
                           KnownTie& tie) {
    constexpr std::int64_t piece = 1 << 16;
    if (threads <= 1 || count <= piece)
        return neighbours_tie(values, count, tie);
    std::mutex found;
    bool tied = false;
    for_each_task(threads, (count + piece - 1) / piece, [&](std::int64_t p) {
        const std::int64_t first = p * piece;
        KnownTie own;
        if (!neighbours_tie(values + first, std::min(count - first, piece + 1), own))
            return;
        std::lock_guard<std::mutex> hold(found);
        tied = true;
        tie = own;
    });
    return tied;
}

// Whether `values` (which it sorts) holds two equal values; the first such
// value goes to `tie`.
inline bool has_tie(std::uint64_t* values, std::int64_t count, KnownTie& tie) {
    std::sort(values, values + count);
    return neighbours_tie(values, count, tie);
}

// 1 when the keys at `count` spread rows (spread_sample.h) hold a tie, 0 when
// not, -1 without memory for them.
// With `bounds`, the least and greatest of those keys go there.
template <class R>
int spread_keys_tie(const R& keys, std::int64_t rows, std::int64_t count, KnownTie& tie,
                    sort_engine::KeyBounds* bounds = nullptr) {
    std::unique_ptr<std::uint64_t[]> values(new (std::nothrow)
                                                std::uint64_t[static_cast<std::size_t>(count)]);
    if (values == nullptr)
        return -1;
    read_spread_keys(keys, 0, rows, count, values.get());
    // A table with few key values shows a tie among a few of them already,
    // which spares it the sort of all of them (its bounds are not wanted).
    // The sort of all of them does not mind a sorted start.
    constexpr std::int64_t first_look = 256;
    if (bounds == nullptr && count > 4 * first_look && has_tie(values.get(), first_look, tie))
        return 1;
    const bool tied = has_tie(values.get(), count, tie);
    if (bounds != nullptr)
        *bounds = {true, values[0], values[static_cast<std::size_t>(count - 1)]};
    return tied ? 1 : 0;
}

// The first filter: two bits of one 64-bit word per key. The word comes
// from the hash's top 32 bits, the two bits from its low 12 bits.
struct PairFilter {
    std::unique_ptr<std::uint64_t[]> words;
    std::uint64_t count = 0;

    // Cleared on up to `threads` threads: the filter is several megabytes,
    // and its pages are first touched here. In huge pages where the system
    // has them: megabytes of small pages cost several times as much to give
    // back.
    bool make(std::uint64_t word_count, int threads) {
        count = word_count;
        words.reset(new (std::nothrow) std::uint64_t[static_cast<std::size_t>(word_count)]);
        if (words == nullptr)
            return false;
        advise_huge_pages(reinterpret_cast<unsigned char*>(words.get()),
                          static_cast<std::size_t>(word_count) * sizeof(std::uint64_t));
        constexpr std::uint64_t piece = 1 << 17;
        for_each_task(threads, static_cast<std::int64_t>((word_count + piece - 1) / piece),
                      [&](std::int64_t k) {
                          const std::uint64_t first = static_cast<std::uint64_t>(k) * piece;
                          std::fill(&words[first], &words[std::min(word_count, first + piece)],
                                    std::uint64_t{0});
                      });
        return true;
    }
    std::uint64_t word(std::uint64_t hash) const { return ((hash >> 32) * count) >> 32; }
    static std::uint64_t bits(std::uint64_t hash) {
        return (std::uint64_t{1} << (hash & 63)) | (std::uint64_t{1} << ((hash >> 6) & 63));
    }
    // Sets the hash's bits; true when both were set before.
    bool test_and_set(std::uint64_t w, std::uint64_t hash) const {
        const std::uint64_t b = bits(hash);
        const std::uint64_t old = words[w];
        words[w] = old | b;
        return (old & b) == b;
    }
    // The same where other threads set bits of the filter at the same time.
    bool shared_test_and_set(std::uint64_t w, std::uint64_t hash) const {
        const std::uint64_t b = bits(hash);
        const std::uint64_t old =
            std::atomic_ref<std::uint64_t>(words[w]).fetch_or(b, std::memory_order_relaxed);
        return (old & b) == b;
    }
};

// Sorts the candidates' hashes. With several threads they are first placed
// by their top byte, as a radix sort does: each thread counts a block of them
// and copies its block into the runs of a spare array, and the 256 runs that
// this leaves are then sorted one per thread and copied back. For fewer
// hashes, or without room for the spare array, one thread places them by
// exchanges.
inline void sort_hashes(std::uint64_t* hashes, std::int64_t n, int threads) {
    constexpr std::int64_t shared_from = 1 << 12;
    if (threads <= 1 || n < shared_from) {
        std::sort(hashes, hashes + n);
        return;
    }
    auto top = [](std::uint64_t hash) { return static_cast<int>(hash >> 56); };
    std::int64_t starts[257] = {};
    // Below this many, one thread's exchanges cost less than starting the
    // threads twice more.
    constexpr std::int64_t copied_from = 1 << 18;
    std::unique_ptr<std::uint64_t[]> spare(
        n >= copied_from ? new (std::nothrow) std::uint64_t[static_cast<std::size_t>(n)] : nullptr);
    const std::int64_t blocks = std::min<std::int64_t>(4 * threads, n / shared_from + 1);
    std::unique_ptr<std::int64_t[]> at(
        spare != nullptr ? new (std::nothrow) std::int64_t[blocks * 256]() : nullptr);
    if (at != nullptr) {
        auto block_start = [&](std::int64_t k) { return n * k / blocks; };
        for_each_task(threads, blocks, [&](std::int64_t k) {
            std::int64_t* count = &at[k * 256];
            for (std::int64_t c = block_start(k); c < block_start(k + 1); ++c)
                ++count[top(hashes[c])];
        });
        // Run b holds the hashes of top byte b of block 0, then of block 1...
        std::int64_t next = 0;
        for (int b = 0; b < 256; ++b) {
            starts[b] = next;
            for (std::int64_t k = 0; k < blocks; ++k) {
                const std::int64_t count = at[k * 256 + b];
                at[k * 256 + b] = next;
                next += count;
            }
        }
        starts[256] = n;
        for_each_task(threads, blocks, [&](std::int64_t k) {
            std::int64_t* to = &at[k * 256];
            for (std::int64_t c = block_start(k); c < block_start(k + 1); ++c)
                spare[static_cast<std::size_t>(to[top(hashes[c])]++)] = hashes[c];
        });
        for_each_task(threads, 256, [&](std::int64_t b) {
            std::sort(&spare[static_cast<std::size_t>(starts[b])],
                      &spare[static_cast<std::size_t>(starts[b + 1])]);
            std::copy(&spare[static_cast<std::size_t>(starts[b])],
                      &spare[static_cast<std::size_t>(starts[b + 1])], hashes + starts[b]);
        });
        return;
    }
    for (std::int64_t k = 0; k < n; ++k)
        ++starts[top(hashes[k]) + 1];
    for (int b = 0; b < 256; ++b)
        starts[b + 1] += starts[b];
    std::int64_t next[256];
    std::copy(starts, starts + 256, next);
    for (int b = 0; b < 256; ++b) {
        // Every exchange puts one hash in its run for good.
        while (next[b] < starts[b + 1]) {
            const int d = top(hashes[next[b]]);
            if (d == b)
                ++next[b];
            else
                std::swap(hashes[next[b]], hashes[next[d]++]);
        }
    }
    for_each_task(threads, 256,
                  [&](std::int64_t b) { std::sort(hashes + starts[b], hashes + starts[b + 1]); });
}

// The candidates' hashes, sorted, with a directory by their top bits, a
// small filter in front of it (8 to 16 bits a candidate; two bits of one word
// a hash, the word from bits 12 and up, the two bits from bits 40 to 51), and
// one "seen" flag each. The hash is a bijection of the key, so equal hashes
// are equal keys.
struct CandidateSet {
    std::uint64_t* hashes = nullptr;
    std::int64_t count = 0;
    int top_shift = 0;
    std::unique_ptr<std::uint32_t[]> directory; // first value of each top-bits prefix
    std::unique_ptr<std::uint64_t[]> filter;
    std::uint64_t filter_mask = 0; // words in the filter, less one
    std::unique_ptr<std::uint8_t[]> seen;

    // Sorts the hashes on up to `threads` threads; false on a tie among them
    // (which goes to `tie`) or without memory.
    bool make(std::uint64_t* candidates, std::int64_t n, int threads, KnownTie& tie) {
        hashes = candidates;
        count = n;
        sort_hashes(hashes, n, threads); // equal keys end side by side
        if (neighbours_tie(hashes, n, threads, tie)) {
            tie.key = unmix(tie.key);
            return false;
        }
        const std::size_t slots = std::bit_ceil(static_cast<std::size_t>(n));
        top_shift = 64 - std::countr_zero(slots);
        const std::size_t filter_words =
            std::max<std::size_t>(1, std::bit_floor(static_cast<std::size_t>(n) * 16) / 64);
        filter_mask = filter_words - 1;
        directory.reset(new (std::nothrow) std::uint32_t[slots + 1]);
        filter.reset(new (std::nothrow) std::uint64_t[filter_words]());
        seen.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(n)]());
        if (directory == nullptr || filter == nullptr || seen == nullptr)
            return false;
        // Both are filled in pieces, on up to `threads` threads: the
        // directory by ranges of slots, each starting at the first hash of
        // its first slot; the filter's bits by atomic or, since the hashes of
        // two pieces may share a word of it.
        constexpr std::int64_t piece = 1 << 16;
        const std::int64_t slot_pieces = static_cast<std::int64_t>(slots) / piece + 1;
        for_each_task(threads, slot_pieces, [&](std::int64_t p) {
            const std::size_t first = static_cast<std::size_t>(p * piece);
            const std::size_t end = std::min(slots + 1, first + static_cast<std::size_t>(piece));
            std::int64_t k = std::partition_point(hashes, hashes + n,
                                                  [&](std::uint64_t h) { return top(h) < first; }) -
                             hashes;
            for (std::size_t slot = first; slot < end; ++slot) {
                while (k < n && top(hashes[k]) < slot)
                    ++k;
                directory[slot] = static_cast<std::uint32_t>(k);
            }
        });
        for_each_task(threads, (n + piece - 1) / piece, [&](std::int64_t p) {
            for (std::int64_t c = p * piece; c < std::min(n, (p + 1) * piece); ++c)
                std::atomic_ref<std::uint64_t>(filter[filter_index(hashes[c])])
                    .fetch_or(filter_bits(hashes[c]), std::memory_order_relaxed);
        });
        return true;
    }
    std::size_t top(std::uint64_t hash) const {
        return top_shift == 64 ? 0 : static_cast<std::size_t>(hash >> top_shift);
    }
    std::uint64_t filter_index(std::uint64_t hash) const { return (hash >> 12) & filter_mask; }
    static std::uint64_t filter_bits(std::uint64_t hash) {
        return (std::uint64_t{1} << ((hash >> 40) & 63)) |
               (std::uint64_t{1} << ((hash >> 46) & 63));
    }
    const std::uint64_t* filter_word(std::uint64_t hash) const {
        return &filter[filter_index(hash)];
    }
    bool may_hold(std::uint64_t hash) const {
        const std::uint64_t bits = filter_bits(hash);
        return (*filter_word(hash) & bits) == bits;
    }
    // Marks the key of this hash seen; true when it had been seen before.
    bool seen_again(std::uint64_t hash) const { return seen_again(hash, directory[top(hash)]); }
    // The same, searching from the hash's first directory entry, `from`.
    bool seen_again(std::uint64_t hash, std::uint32_t from) const {
        const std::uint32_t end = directory[top(hash) + 1];
        for (std::uint32_t k = from; k < end; ++k) {
            if (hashes[k] == hash)
                return std::atomic_ref<std::uint8_t>(seen[k]).fetch_or(
                           1, std::memory_order_relaxed) != 0;
        }
        return false;
    }
    // seen_again for `count` (at most lookup_batch) hashes, which are mostly
    // not in the cache: their directory entries are fetched together, then
    // their hashes, instead of one after another. The index of the first hash
    // seen before, or -1.
    static constexpr int lookup_batch = 32;
    int first_seen_again(const std::uint64_t* wanted, int count) const {
        for (int k = 0; k < count; ++k)
            sort_engine::fetch_ahead(&directory[top(wanted[k])]);
        std::uint32_t from[lookup_batch];
        for (int k = 0; k < count; ++k) {
            from[k] = directory[top(wanted[k])];
            sort_engine::fetch_ahead(&hashes[from[k]]);
            sort_engine::fetch_ahead(&seen[from[k]]);
        }
        for (int k = 0; k < count; ++k) {
            if (seen_again(wanted[k], from[k]))
                return k;
        }
        return -1;
    }
};

template <class R, class Count = NoKeyCount> struct DuplicateSearch {
    const R& keys;
    std::int64_t rows;
    int threads;
    std::size_t budget;
    Count* count = nullptr; // counts the keys in the last pass when not null

    std::int64_t blocks() const { return (rows + block_rows - 1) / block_rows; }

    // Adds `count` candidates; false when there is no room left for them.
    static bool take(const std::uint64_t* held, int count, std::uint64_t* out,
                     std::int64_t capacity, std::atomic<std::int64_t>& found,
                     std::atomic<bool>& overflow) {
        const std::int64_t slot = found.fetch_add(count, std::memory_order_relaxed);
        if (slot + count > capacity) {
            overflow.store(true, std::memory_order_relaxed);
            return false;
        }
        std::copy(held, held + count, out + slot);
        return true;
    }

    // Step 2 on rows first..end-1: false when the candidates ran out of
    // room. With `shared`, other threads set bits of the filter meanwhile,
    // so the bits are set by atomic or: of two equal keys whichever sets its
    // bits second sees them set, whichever threads the two keys fall to.
    bool collect_rows(const PairFilter& filter, std::int64_t first, std::int64_t end, bool shared,
                      std::uint64_t* out, std::int64_t capacity, std::atomic<std::int64_t>& found,
                      std::atomic<bool>& overflow, sort_engine::KeyBounds& bounds) const {
        constexpr int group = 32;
        // Candidates are added a batch at a time: one shared count for all
        // threads.
        constexpr int batch = 256;
        std::uint64_t held[batch];
        int held_count = 0;
        std::uint64_t low = ~std::uint64_t{0};
        std::uint64_t high = 0;
        // The filter's words of one group are fetched while the group
        // before it sets its bits, so that they have arrived by its turn.
        struct Group {
            int n = 0;
            std::uint64_t hash[group], word[group];
        };
        Group groups[2];
        auto fetch = [&](Group& g, std::int64_t r) {
            g.n = static_cast<int>(std::min<std::int64_t>(group, end - r));
            for (int k = 0; k < g.n; ++k) {
                const std::uint64_t key = keys.key(r + k);
                low = std::min(low, key);
                high = std::max(high, key);
                g.hash[k] = mix(key);
                g.word[k] = filter.word(g.hash[k]);
                sort_engine::fetch_ahead(&filter.words[g.word[k]]);
            }
        };
        if (first < end)
            fetch(groups[0], first);
        for (std::int64_t r = first, turn = 0; r < end; r += group, turn ^= 1) {
            if (r + group < end)
                fetch(groups[turn ^ 1], r + group);
            const Group& g = groups[turn];
            for (int k = 0; k < g.n; ++k) {
                const bool seen = shared ? filter.shared_test_and_set(g.word[k], g.hash[k])
                                         : filter.test_and_set(g.word[k], g.hash[k]);
                if (seen)
                    held[held_count++] = g.hash[k];
            }
            if (held_count > batch - group) {
                if (!take(held, held_count, out, capacity, found, overflow))
                    return false;
                held_count = 0;
            }
        }
        bounds = {true, low, high};
        return held_count == 0 || take(held, held_count, out, capacity, found, overflow);
    }

    // Step 2: on one thread in one sweep, on several each thread on its own
    // blocks of rows. Returns the number of candidates, -1 when they do not
    // fit. The sweep also finds the least and the greatest key, which go to
    // `bounds` when every row was read.
    std::int64_t collect(const PairFilter& filter, std::uint64_t* out, std::int64_t capacity,
                         sort_engine::KeyBounds& bounds) {
        std::atomic<std::int64_t> found{0};
        std::atomic<bool> overflow{false};
        if (threads <= 1) {
            if (!collect_rows(filter, 0, rows, false, out, capacity, found, overflow, bounds))
                return -1;
            return found.load();
        }
        std::mutex merge;
        sort_engine::KeyBounds all{true, ~std::uint64_t{0}, 0};
        for_each_task(threads, blocks(), [&](std::int64_t b) {
            sort_engine::KeyBounds own;
            if (overflow.load(std::memory_order_relaxed) ||
                !collect_rows(filter, b * block_rows, std::min(rows, (b + 1) * block_rows), true,
                              out, capacity, found, overflow, own))
                return;
            std::lock_guard<std::mutex> hold(merge);
            all.low = std::min(all.low, own.low);
            all.high = std::max(all.high, own.high);
        });
        if (overflow.load())
            return -1;
        bounds = all;
        return found.load();
    }

    // Step 3: whether a candidate's value occurs twice in the table; one
    // that does goes to `tie`. With `bins`, the keys are counted on the way.
    bool value_repeats(const CandidateSet& set, KnownTie& tie, int bins) {
        std::atomic<bool> repeat{false};
        std::atomic<std::uint64_t> repeated{0};
        for_each_task(threads, blocks(), [&](std::int64_t b) {
            if (repeat.load(std::memory_order_relaxed))
                return;
            std::uint32_t counts[most_bins];
            std::fill(counts, counts + bins, std::uint32_t{0});
            const std::int64_t end = std::min(rows, (b + 1) * block_rows);
            constexpr int group = 32;
            constexpr int batch = CandidateSet::lookup_batch;
            // The keys that pass the filter wait here and are looked up a
            // batch at a time; a repeat among them is a tie.
            std::uint64_t waiting[batch + group];
            std::uint64_t waiting_key[batch + group];
            int waiting_count = 0;
            auto look_up = [&] {
                for (int from = 0; from < waiting_count; from += batch) {
                    const int n = std::min(batch, waiting_count - from);
                    const int k = set.first_seen_again(waiting + from, n);
                    if (k >= 0) {
                        repeated.store(waiting_key[from + k], std::memory_order_relaxed);
                        repeat.store(true, std::memory_order_relaxed);
                        return false;
                    }
                }
                waiting_count = 0;
                return true;
            };
            for (std::int64_t r = b * block_rows; r < end; r += group) {
                const int n = static_cast<int>(std::min<std::int64_t>(group, end - r));
                std::uint64_t key[group], hash[group];
                for (int k = 0; k < n; ++k) {
                    key[k] = keys.key(r + k);
                    hash[k] = mix(key[k]);
                    sort_engine::fetch_ahead(set.filter_word(hash[k]));
                }
                if (bins > 0) {
                    for (int k = 0; k < n; ++k)
                        ++counts[count->bin(key[k])];
                }
                for (int k = 0; k < n; ++k) {
                    waiting[waiting_count] = hash[k];
                    waiting_key[waiting_count] = key[k];
                    waiting_count += set.may_hold(hash[k]) ? 1 : 0;
                }
                if (waiting_count >= batch && !look_up())
                    return;
            }
            if (!look_up())
                return;
            if (bins > 0)
                count->add(counts, bins);
        });
        if (!repeat.load()) {
            if (bins > 0)
                count->done();
            return false;
        }
        tie = {true, repeated.load()};
        return true;
    }

    bool distinct(KnownTie& tie, sort_engine::KeyBounds& bounds) {
        // The first filter: up to 16 bits a row, at most 55 % of the budget;
        // a candidate costs its value, a flag, up to two filter bytes and up to two
        // directory entries.
        const std::uint64_t words =
            std::min({static_cast<std::uint64_t>(rows) / 4, first_filter_budget(budget) / 8,
                      std::uint64_t{1} << 31});
        PairFilter filter;
        if (words < 1 || !filter.make(words, threads))
            return false;
        const std::int64_t capacity = static_cast<std::int64_t>((budget - words * 8) / 20);
        std::unique_ptr<std::uint64_t[]> candidates(
            new (std::nothrow) std::uint64_t[static_cast<std::size_t>(capacity)]);
        if (candidates == nullptr)
            return false;
        const std::int64_t found = collect(filter, candidates.get(), capacity, bounds);
        filter.words.reset();
        if (found <= 0)
            return found == 0;
        CandidateSet set;
        if (!set.make(candidates.get(), found, threads, tie))
            return false;
        int bins = count != nullptr ? count->start(bounds) : 0;
        if (bins > most_bins)
            bins = 0;
        return !value_repeats(set, tie, bins);
    }
};

} // namespace distinct_keys_detail

// Whether the keys of rows 0..rows-1 are pairwise distinct, using at most
// about `budget` bytes (see memory_budget.h) on up to `threads` threads.
// When the test finds two equal keys, their key goes to `tie`; when it finds
// the keys distinct, the least and the greatest of them go to `bounds`, as
// it has read them all.
// When the test reads the table a second time, `count` (see NoKeyCount) may
// count its keys on the way.
template <class R, class Count = NoKeyCount>
bool keys_known_distinct(const R& keys, std::int64_t rows, int threads, std::size_t budget,
                         KnownTie& tie, sort_engine::KeyBounds* bounds = nullptr,
                         Count* count = nullptr) {
    using namespace distinct_keys_detail;
    if (rows < 2)
        return true;
    sort_engine::KeyBounds found;
    const std::int64_t affordable = static_cast<std::int64_t>(budget / 8);
    bool distinct = false;
    if (rows <= copied_rows && rows <= affordable) {
        distinct = spread_keys_tie(keys, rows, rows, tie, &found) == 0;
    } else {
        const std::int64_t sample = std::min({rows, sample_rows, affordable});
        if (sample >= 2 && spread_keys_tie(keys, rows, sample, tie) != 0)
            return false;
        DuplicateSearch<R, Count> search{keys, rows, threads, budget, count};
        distinct = search.distinct(tie, found);
    }
    if (distinct && bounds != nullptr)
        *bounds = found;
    return distinct;
}

template <class R>
bool keys_known_distinct(const R& keys, std::int64_t rows, int threads, std::size_t budget) {
    KnownTie tie;
    return keys_known_distinct(keys, rows, threads, budget, tie);
}

// The same for the keys of rows of `row_bytes` bytes at `base`, each key at
// `key_offset` in its row, recoded by `codec`.
template <class Codec>
bool row_keys_known_distinct(const unsigned char* base, std::size_t row_bytes,
                             std::size_t key_offset, Codec codec, std::int64_t rows, int threads,
                             std::size_t budget, sort_engine::KeyBounds* bounds = nullptr) {
    KnownTie tie;
    return keys_known_distinct(sort_engine::RowKeys<Codec>{base, row_bytes, key_offset, codec},
                               rows, threads, budget, tie, bounds);
}

// The same for (key, row) entries whose keys are already recoded.
inline bool entry_keys_known_distinct(const OrderEntry* entries, std::int64_t rows, int threads,
                                      std::size_t budget) {
    return keys_known_distinct(sort_engine::EntryKeys{entries}, rows, threads, budget);
}

} // namespace zav_sort
