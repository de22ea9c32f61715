// The fast sort path, with exactly the result of the plain procedure.
//
// The idea: the procedure (middle pivot, two scans stopping at keys not
// strictly before / after the pivot, exchange while the scans have not met,
// then both parts) decides every exchange from the keys alone. Any carrier of
// the keys that is exchanged in the same way therefore ends in the same order,
// and the two parts of a partition never touch each other, so sorting them on
// different threads changes nothing. Everything below keeps the procedure's
// steps and only makes each step cheaper:
//
//   1. Keys are recoded once per read into unsigned integers whose "<" is the
//      "before" relation (NaN keys all become the largest value, -0.0 becomes
//      +0.0, descending flips the bits of every number), so a comparison is
//      one integer compare with no NaN branches.
//   2. Narrow rows (up to 64 bytes) are exchanged by a copy whose width is a
//      compile-time constant. Wide rows are not moved at all while sorting: the
//      procedure runs on 16-byte (key, row) entries and the rows are gathered
//      in their new order when the table is written.
//   3. The scans of a step test a block of keys at a time without branches
//      and list the stops they find; the k-th left stop is exchanged with the
//      k-th right stop, exactly as the plain scans pair them, and the plain
//      scans finish the step once fewer than two blocks are left.
//   4. The first steps are done by teams: all threads partition the table
//      together (the stops are counted block by block in parallel, and since
//      the k-th left stop pairs with the k-th right stop, the exchanges that
//      surely come before the scans meet are shared out by rank), then each
//      half is split by a share of the threads proportional to its size, until
//      a team is one thread. From there a pool balances the work: a worker
//      partitions a part, hands the smaller half to the pool and keeps the
//      larger one.
//   5. A table whose keys are already strictly ascending (or strictly
//      descending) in the sort's order has only one correct order, so it is
//      recognised by one parallel pass and left alone (or reversed).
//
// Recursion is bounded everywhere: the serial sort recurses on the smaller
// part only, a team splits at most log2(threads) deep, and the pool's list of
// pending parts holds disjoint parts larger than a cut-off, so its length is
// bounded by rows / cut-off.
#include "fast_sort.h"

#include "../console.h"
#include "parallel.h"
#include "sort/distinct_keys.h"
#include "sort/key_codec.h"
#include "sort/memory_budget.h"
#include "sort/radix_sort.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// ---- What the procedure sorts: key(i) and swap(i, j) ----------------------

// Rows of a width known at compile time: the exchange is a fixed-size copy.
template <std::size_t Width, class Codec> struct FixedRows {
    using Key = typename Codec::Key;
    unsigned char* base;
    std::size_t key_offset;
    Codec codec;
    Key key(std::int64_t r) const {
        return read_key(codec, base + static_cast<std::size_t>(r) * Width + key_offset);
    }
    void swap(std::int64_t a, std::int64_t b) const {
        unsigned char* pa = base + static_cast<std::size_t>(a) * Width;
        unsigned char* pb = base + static_cast<std::size_t>(b) * Width;
        unsigned char held[Width];
        std::memcpy(held, pa, Width);
        std::memcpy(pa, pb, Width);
        std::memcpy(pb, held, Width);
    }
};

// Rows of any width, exchanged in pieces through a small local buffer.
template <class Codec> struct AnyRows {
    using Key = typename Codec::Key;
    unsigned char* base;
    std::size_t row_bytes;
    std::size_t key_offset;
    Codec codec;
    Key key(std::int64_t r) const {
        return read_key(codec, base + static_cast<std::size_t>(r) * row_bytes + key_offset);
    }
    void swap(std::int64_t a, std::int64_t b) const {
        unsigned char* pa = base + static_cast<std::size_t>(a) * row_bytes;
        unsigned char* pb = base + static_cast<std::size_t>(b) * row_bytes;
        unsigned char held[256];
        for (std::size_t done = 0; done < row_bytes; done += sizeof held) {
            const std::size_t piece = std::min(sizeof held, row_bytes - done);
            std::memcpy(held, pa + done, piece);
            std::memcpy(pa + done, pb + done, piece);
            std::memcpy(pb + done, held, piece);
        }
    }
};

// (key, row) entries standing in for wide rows.
struct Entries {
    using Key = std::uint64_t;
    OrderEntry* entries;
    Key key(std::int64_t r) const { return entries[r].key; }
    void swap(std::int64_t a, std::int64_t b) const { std::swap(entries[a], entries[b]); }
};

// ---- The procedure --------------------------------------------------------

struct Range {
    std::int64_t lo;
    std::int64_t hi;
};

// The scans and exchanges of one partition step, from the scan positions i, j
// (lo and hi at the start) with the pivot key already taken. On return the
// parts are lo..j and i..hi.
template <class A>
void partition_from(const A& a, typename A::Key pivot, std::int64_t& i_io, std::int64_t& j_io) {
    std::int64_t i = i_io;
    std::int64_t j = j_io;
    do {
        while (a.key(i) < pivot)
            ++i;
        while (pivot < a.key(j))
            --j;
        if (i > j)
            break;
        if (i != j)
            a.swap(i, j);
        ++i;
        --j;
    } while (i <= j);
    i_io = i;
    j_io = j;
}

// Lists, in `stops`, the offsets k < n at which position from + k holds a left
// stop (a key not before the pivot). The list's end moves by the outcome of
// the test, so there is no branch to mispredict. Returns the list's length.
template <class A>
int list_left_stops(const A& a, typename A::Key pivot, std::int64_t from, int n,
                    unsigned char* stops) {
    int count = 0;
    for (int k = 0; k < n; ++k) {
        stops[count] = static_cast<unsigned char>(k);
        count += !(a.key(from + k) < pivot);
    }
    return count;
}

// The same for right stops (the pivot not before the key) at from - k.
template <class A>
int list_right_stops(const A& a, typename A::Key pivot, std::int64_t from, int n,
                     unsigned char* stops) {
    int count = 0;
    for (int k = 0; k < n; ++k) {
        stops[count] = static_cast<unsigned char>(k);
        count += !(pivot < a.key(from - k));
    }
    return count;
}

// The stops of the two scans, listed a block at a time: left stops as offsets
// forward from left_base, right stops as offsets back from right_base. The
// k-th listed left stop is exchanged with the k-th listed right stop, which
// is what the plain scans do while the listed blocks stay apart.
template <int B, class A> struct StopLists {
    static_assert(B <= 256, "offsets are kept in bytes");
    unsigned char left[B];  // ascending
    unsigned char right[B]; // ascending
    int left_count = 0, left_used = 0, right_count = 0, right_used = 0;
    std::int64_t left_base = 0, right_base = 0;

    bool left_empty() const { return left_used == left_count; }
    bool right_empty() const { return right_used == right_count; }
    std::int64_t next_left() const { return left_base + left[left_used]; }
    std::int64_t next_right() const { return right_base - right[right_used]; }

    void list_left(const A& a, typename A::Key pivot, std::int64_t from, int n) {
        left_used = 0;
        left_base = from;
        left_count = list_left_stops(a, pivot, from, n, left);
    }
    void list_right(const A& a, typename A::Key pivot, std::int64_t from, int n) {
        right_used = 0;
        right_base = from;
        right_count = list_right_stops(a, pivot, from, n, right);
    }

    // Exchanges the listed pairs, at most `limit`, and records the last pair
    // exchanged in `last`. Returns how many were exchanged.
    int exchange(const A& a, std::int64_t limit, Range& last) {
        const int pairs = static_cast<int>(std::min<std::int64_t>(
            std::min(left_count - left_used, right_count - right_used), limit));
        for (int k = 0; k < pairs; ++k)
            a.swap(left_base + left[left_used + k], right_base - right[right_used + k]);
        if (pairs > 0) {
            left_used += pairs;
            right_used += pairs;
            last = {left_base + left[left_used - 1], right_base - right[right_used - 1]};
        }
        return pairs;
    }
};

// The same step, with the scans done block by block without branches through
// StopLists. When fewer than 2 B unscanned positions are left, the plain
// scans resume from the first stop not yet exchanged on each side:
// everything before them holds no stop, so the plain scans would have passed
// it anyway.
template <int B, class A>
void partition_blocks(const A& a, typename A::Key pivot, std::int64_t lo, std::int64_t hi,
                      std::int64_t& i_out, std::int64_t& j_out) {
    StopLists<B, A> stops;
    std::int64_t l = lo; // unscanned positions are l..r
    std::int64_t r = hi;
    Range last{lo - 1, hi + 1}; // last exchanged pair
    while (r - l + 1 >= 2 * B) {
        if (stops.left_empty()) {
            stops.list_left(a, pivot, l, B);
            l += B;
        }
        if (stops.right_empty()) {
            stops.list_right(a, pivot, r, B);
            r -= B;
        }
        stops.exchange(a, B, last);
    }
    // The plain step after the last pair goes on only while i <= j.
    std::int64_t i = last.lo + 1;
    std::int64_t j = last.hi - 1;
    if (i <= j) {
        i = stops.left_empty() ? l : stops.next_left();
        j = stops.right_empty() ? r : stops.next_right();
        // Positions i..j are untouched, so the rest of the step is a step
        // started at i and j: smaller blocks finish it, then the plain scans.
        if constexpr (B > 16)
            partition_blocks<16>(a, pivot, i, j, i, j);
        else
            partition_from(a, pivot, i, j);
    }
    i_out = i;
    j_out = j;
}

// One partition step of lo..hi (lo < hi) with the middle row's key as pivot.
template <class A>
void partition(const A& a, std::int64_t lo, std::int64_t hi, std::int64_t& i, std::int64_t& j) {
    const typename A::Key pivot = a.key(lo + (hi - lo) / 2);
    if (hi - lo + 1 >= 512) {
        partition_blocks<128>(a, pivot, lo, hi, i, j);
    } else if (hi - lo + 1 >= 32) {
        partition_blocks<16>(a, pivot, lo, hi, i, j);
    } else {
        i = lo;
        j = hi;
        partition_from(a, pivot, i, j);
    }
}

// The procedure on one part, on this thread: the smaller part by recursion,
// the larger by the loop, so the depth stays below log2(rows).
template <class A> void sort_serial(const A& a, std::int64_t lo, std::int64_t hi) {
    while (lo < hi) {
        std::int64_t i = lo;
        std::int64_t j = hi;
        partition(a, lo, hi, i, j);
        if (j - lo < hi - i) {
            sort_serial(a, lo, j);
            lo = i;
        } else {
            sort_serial(a, i, hi);
            hi = j;
        }
    }
}

// ---- One partition step done by all threads together -----------------------
//
// With pivot p, the left scan stops at the positions whose key is not before p
// and the right scan at those whose key p is not before; as long as the scans
// have not met they read only keys nobody has exchanged yet, so these stops
// are those of the original keys, and the k-th exchange swaps the k-th left
// stop (counted from lo) with the k-th right stop (counted from hi). Counting
// the stops per block gives, for every block border s, a number of exchanges
// min(left stops before s, right stops from s) that surely happen before the
// scans meet. The largest such number K is done in parallel, shared out by
// rank; then the ordinary scans resume just after the K-th pair and finish the
// step, which leaves exactly the state the serial step would have left.

// Exchanges `count` pairs of stops: left stops from position i up to (not
// including) left_end with right stops from position j down to (not
// including) right_end, in the order of the plain scans, listing the stops
// block by block as partition_blocks does. Both regions hold at least `count`
// stops and only unexchanged rows. Returns the positions of the last pair.
template <class A>
Range exchange_pairs(const A& a, typename A::Key pivot, std::int64_t i, std::int64_t left_end,
                     std::int64_t j, std::int64_t right_end, std::int64_t count) {
    constexpr int B = 128;
    StopLists<B, A> stops;
    Range pair{i, j};
    while (count > 0) {
        if (stops.left_empty()) {
            const int n = static_cast<int>(std::min<std::int64_t>(B, left_end - i));
            stops.list_left(a, pivot, i, n);
            i += n;
        }
        if (stops.right_empty()) {
            const int n = static_cast<int>(std::min<std::int64_t>(B, j - right_end));
            stops.list_right(a, pivot, j, n);
            j -= n;
        }
        count -= stops.exchange(a, count, pair);
    }
    return pair;
}

template <class A> struct ParallelPartition {
    using Key = typename A::Key;
    const A& a;
    Key pivot;
    std::int64_t lo;
    std::int64_t hi;
    std::int64_t block;
    std::int64_t blocks;
    std::vector<std::int64_t> left_before;  // left stops in blocks before b
    std::vector<std::int64_t> right_before; // right stops in blocks before b

    std::int64_t block_start(std::int64_t b) const { return lo + b * block; }
    std::int64_t block_end(std::int64_t b) const { return std::min(hi + 1, lo + (b + 1) * block); }

    // Position of the left stop of rank `rank` (from 0), searched from block b on.
    std::int64_t find_left(std::int64_t rank) const {
        const std::int64_t b = std::upper_bound(left_before.begin(), left_before.end(), rank) -
                               left_before.begin() - 1;
        std::int64_t seen = left_before[static_cast<std::size_t>(b)];
        for (std::int64_t p = block_start(b);; ++p) {
            if (!(a.key(p) < pivot)) {
                if (seen == rank)
                    return p;
                ++seen;
            }
        }
    }
    // Position of the right stop of rank `rank`, counted from hi downwards.
    std::int64_t find_right(std::int64_t rank, std::int64_t total_right) const {
        // Rank from the right is rank total_right - 1 - rank from the left.
        const std::int64_t from_left = total_right - 1 - rank;
        const std::int64_t b =
            std::upper_bound(right_before.begin(), right_before.end(), from_left) -
            right_before.begin() - 1;
        std::int64_t seen = right_before[static_cast<std::size_t>(b)];
        for (std::int64_t p = block_start(b);; ++p) {
            if (!(pivot < a.key(p))) {
                if (seen == from_left)
                    return p;
                ++seen;
            }
        }
    }
};

// Returns false when its bookkeeping cannot be obtained (the caller then runs
// the serial step); else the step is done and i, j are set.
template <class A>
bool partition_parallel(const A& a, std::int64_t lo, std::int64_t hi, int threads,
                        std::int64_t& i_out, std::int64_t& j_out) {
    const typename A::Key pivot = a.key(lo + (hi - lo) / 2);
    const std::int64_t n = hi - lo + 1;
    const std::int64_t blocks = std::min<std::int64_t>(n / 4096 + 1, threads * 16);
    ParallelPartition<A> pp{a, pivot, lo, hi, (n + blocks - 1) / blocks, blocks, {}, {}};
    try {
        pp.left_before.assign(static_cast<std::size_t>(blocks + 1), 0);
        pp.right_before.assign(static_cast<std::size_t>(blocks + 1), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }

    // Count the stops of each block (read only).
    for_each_task(threads, blocks, [&](std::int64_t b) {
        std::int64_t left = 0;
        std::int64_t right = 0;
        for (std::int64_t p = pp.block_start(b); p < pp.block_end(b); ++p) {
            const typename A::Key k = a.key(p);
            left += !(k < pivot);
            right += !(pivot < k);
        }
        pp.left_before[static_cast<std::size_t>(b + 1)] = left;
        pp.right_before[static_cast<std::size_t>(b + 1)] = right;
    });
    for (std::int64_t b = 0; b < blocks; ++b) {
        pp.left_before[static_cast<std::size_t>(b + 1)] +=
            pp.left_before[static_cast<std::size_t>(b)];
        pp.right_before[static_cast<std::size_t>(b + 1)] +=
            pp.right_before[static_cast<std::size_t>(b)];
    }
    const std::int64_t total_right = pp.right_before[static_cast<std::size_t>(blocks)];
    std::int64_t sure = 0;
    std::int64_t border = lo; // all of the first `sure` left stops lie before it, their pairs not
    for (std::int64_t b = 0; b <= blocks; ++b) {
        const std::int64_t left = pp.left_before[static_cast<std::size_t>(b)];
        const std::int64_t right = total_right - pp.right_before[static_cast<std::size_t>(b)];
        if (std::min(left, right) > sure) {
            sure = std::min(left, right);
            border = b == blocks ? hi + 1 : pp.block_start(b);
        }
    }

    // Share the first `sure` exchanges out by rank. Each share first finds its
    // starting stops while nothing is exchanged yet, then, after all have
    // found theirs, walks on from them, up to the next share's starting stops
    // (or the border): its walks cover only positions of its own ranks, so
    // shares never read or write each other's rows.
    const std::int64_t shares =
        sure == 0 ? 0 : std::min<std::int64_t>(threads * 4, sure / 1024 + 1);
    std::vector<Range> starts;
    try {
        starts.resize(static_cast<std::size_t>(shares));
    } catch (const std::bad_alloc&) {
        return false;
    }
    auto share_begin = [&](std::int64_t s) { return sure * s / shares; };
    for_each_task(threads, shares, [&](std::int64_t s) {
        const std::int64_t rank = share_begin(s);
        starts[static_cast<std::size_t>(s)] = {pp.find_left(rank),
                                               pp.find_right(rank, total_right)};
    });
    std::int64_t last_left = lo - 1;
    std::int64_t last_right = hi + 1;
    std::mutex last_mutex;
    for_each_task(threads, shares, [&](std::int64_t s) {
        const bool last = s == shares - 1;
        const Range start = starts[static_cast<std::size_t>(s)];
        const std::int64_t left_end = last ? border : starts[static_cast<std::size_t>(s + 1)].lo;
        const std::int64_t right_end =
            last ? border - 1 : starts[static_cast<std::size_t>(s + 1)].hi;
        Range pair = exchange_pairs(a, pivot, start.lo, left_end, start.hi, right_end,
                                    share_begin(s + 1) - share_begin(s));
        if (last) {
            std::lock_guard<std::mutex> hold(last_mutex);
            last_left = pair.lo;
            last_right = pair.hi;
        }
    });

    // The rest of the step, from just after the last exchanged pair.
    std::int64_t i = last_left + 1;
    std::int64_t j = last_right - 1;
    if (i <= j)
        partition_blocks<128>(a, pivot, i, j, i, j); // i..j are untouched
    i_out = i;
    j_out = j;
    return true;
}

// ---- The pool of workers ---------------------------------------------------
//
// The first parts are split by teams: the whole table by all threads, then
// each half by a share of the threads proportional to its size, and so on
// until a team is one thread. From there every thread works from a shared
// list of pending parts: it partitions a part, hands the smaller half to the
// list when it is large and keeps the larger one.

template <class A> struct SortPool {
    const A& a;
    std::int64_t cutoff; // parts up to this size are sorted serially
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Range> pending;      // disjoint parts larger than cutoff
    std::vector<std::thread> joined; // team threads, joined at the end
    int busy = 0;                    // threads sorting a part from the list
    int teams = 1;                   // threads still splitting with a team

    bool finished() const { return pending.empty() && busy == 0 && teams == 0; }

    void push(Range r) {
        std::lock_guard<std::mutex> hold(mutex);
        pending.push_back(r); // capacity reserved for every disjoint part
        wake.notify_one();
    }

    // Hands a part to the list, or sorts it at once when it is small.
    void hand_out(Range r) {
        if (r.hi - r.lo + 1 > cutoff)
            push(r);
        else
            sort_serial(a, r.lo, r.hi);
    }

    // One part, down to parts of at most cutoff rows, handing smaller halves out.
    void sort_part(std::int64_t lo, std::int64_t hi) {
        while (hi - lo + 1 > cutoff) {
            std::int64_t i = lo;
            std::int64_t j = hi;
            partition(a, lo, hi, i, j);
            Range smaller{lo, j};
            Range larger{i, hi};
            if (j - lo >= hi - i)
                std::swap(smaller, larger);
            hand_out(smaller);
            lo = larger.lo;
            hi = larger.hi;
        }
        sort_serial(a, lo, hi);
    }

    void team_done() {
        std::lock_guard<std::mutex> hold(mutex);
        --teams;
        if (finished())
            wake.notify_all();
    }

    void work() {
        std::unique_lock<std::mutex> hold(mutex);
        for (;;) {
            wake.wait(hold, [this] { return !pending.empty() || finished(); });
            if (pending.empty())
                break; // every part is sorted
            const Range r = pending.back();
            pending.pop_back();
            ++busy;
            hold.unlock();
            sort_part(r.lo, r.hi);
            hold.lock();
            --busy;
            if (finished())
                wake.notify_all();
        }
    }

    // Splits part r with a team of `threads` threads, this one included. The
    // left half of each split goes to a new thread with its share of the team;
    // this thread goes on with the right half. The depth of the loop is
    // bounded by the team size, which shrinks at every turn.
    void split_with_team(Range r, int threads) {
        while (threads > 1 && r.hi - r.lo + 1 >= team_minimum) {
            std::int64_t i = r.lo;
            std::int64_t j = r.hi;
            if (!partition_parallel(a, r.lo, r.hi, threads, i, j))
                partition(a, r.lo, r.hi, i, j);
            const Range left{r.lo, j};
            const Range right{i, r.hi};
            const std::int64_t left_rows = std::max<std::int64_t>(0, j - r.lo + 1);
            const std::int64_t both = left_rows + std::max<std::int64_t>(0, r.hi - i + 1);
            const int left_threads = static_cast<int>(std::clamp<std::int64_t>(
                (threads * left_rows + both / 2) / std::max<std::int64_t>(both, 1), 1,
                threads - 1));
            if (!start_team(left, left_threads))
                hand_out(left);
            r = right;
            threads -= left_threads;
        }
        if (r.lo < r.hi)
            hand_out(r);
    }

    // Starts a thread that splits `r` with a team of `threads`, then works
    // from the list. false when no thread could be started.
    bool start_team(Range r, int threads) {
        std::lock_guard<std::mutex> hold(mutex);
        if (joined.size() == joined.capacity())
            return false;
        try {
            joined.emplace_back([this, r, threads] {
                split_with_team(r, threads);
                team_done();
                work();
            });
        } catch (const std::system_error&) {
            return false;
        } catch (const std::bad_alloc&) {
            return false;
        }
        ++teams;
        return true;
    }

    static constexpr std::int64_t team_minimum = 1 << 16;
};

template <class A> void sort_parallel(const A& a, std::int64_t rows, int threads) {
    if (threads <= 1 || rows < SortPool<A>::team_minimum) {
        sort_serial(a, 0, rows - 1);
        return;
    }
    const std::int64_t cutoff = std::max<std::int64_t>(4096, rows / (threads * 64));
    SortPool<A> pool{a, cutoff, {}, {}, {}, {}};
    try {
        pool.pending.reserve(static_cast<std::size_t>(rows / cutoff + 2));
        pool.joined.reserve(static_cast<std::size_t>(threads));
    } catch (const std::bad_alloc&) {
        sort_serial(a, 0, rows - 1);
        return;
    }
    pool.split_with_team(Range{0, rows - 1}, threads);
    pool.team_done();
    pool.work();
    // Nothing is left to sort, so no more team threads can start.
    for (std::thread& thread : pool.joined)
        thread.join();
}

// ---- Already ordered tables ------------------------------------------------

enum class Shape { Other, StrictlyAscending, StrictlyDescending };

// Whether every key is strictly before the next one (or every next one before
// the previous), found by all threads over blocks, stopping early.
template <class A> Shape shape_of(const A& a, std::int64_t rows, int threads) {
    std::atomic<bool> ascending{true};
    std::atomic<bool> descending{true};
    const std::int64_t block = 1 << 16;
    const std::int64_t blocks = (rows - 1 + block - 1) / block;
    for_each_task(threads, blocks, [&](std::int64_t b) {
        const std::int64_t first = b * block;
        const std::int64_t last = std::min(rows - 1, first + block);
        bool up = ascending.load(std::memory_order_relaxed);
        bool down = descending.load(std::memory_order_relaxed);
        typename A::Key previous = a.key(first);
        for (std::int64_t r = first + 1; r <= last && (up || down); ++r) {
            const typename A::Key k = a.key(r);
            up = up && previous < k;
            down = down && k < previous;
            previous = k;
            if ((r & 1023) == 0) {
                up = up && ascending.load(std::memory_order_relaxed);
                down = down && descending.load(std::memory_order_relaxed);
            }
        }
        if (!up)
            ascending.store(false, std::memory_order_relaxed);
        if (!down)
            descending.store(false, std::memory_order_relaxed);
    });
    if (ascending.load())
        return Shape::StrictlyAscending;
    if (descending.load())
        return Shape::StrictlyDescending;
    return Shape::Other;
}

template <class A> void reverse_rows(const A& a, std::int64_t rows, int threads) {
    const std::int64_t pairs = rows / 2;
    const std::int64_t block = 1 << 16;
    for_each_task(threads, (pairs + block - 1) / block, [&](std::int64_t b) {
        for (std::int64_t r = b * block; r < std::min(pairs, (b + 1) * block); ++r)
            a.swap(r, rows - 1 - r);
    });
}

// Tables from this many rows are tested for distinct keys, on up to this many
// threads: with more, the parallel procedure is faster than test and radix
// sort together.
constexpr std::int64_t radix_minimum = 1 << 12;
constexpr int radix_most_threads = 2;

// The whole job on one carrier of the keys. Distinct keys have only one
// correct order, so a radix sort may give it; ties need the procedure.
template <class A>
void sort_carrier(const A& a, std::int64_t rows, int threads, std::size_t budget) {
    const Shape shape = shape_of(a, rows, threads);
    if (shape == Shape::StrictlyAscending)
        return;
    if (shape == Shape::StrictlyDescending) {
        reverse_rows(a, rows, threads);
        return;
    }
    if (rows >= radix_minimum && threads <= radix_most_threads &&
        keys_known_distinct(a, rows, threads, budget)) {
        radix_sort(a, rows, threads);
        return;
    }
    sort_parallel(a, rows, threads);
}

// ---- Choosing the carrier ---------------------------------------------------

// Rows up to this width are exchanged in place; wider ones are sorted through
// (key, row) entries when those fit the memory allowance.
constexpr std::int64_t widest_in_place = 64;

// The common row widths get an exchange of fixed size: 4 to 24 bytes in steps
// of 4, then 32, 40, 48 and 64 bytes (1 to 6 or 8 doubles; 1 to 6, 8, 10, 12
// or 16 longs).
template <class Codec>
void sort_in_place(unsigned char* base, std::int64_t row_bytes, std::size_t key_offset, Codec codec,
                   std::int64_t rows, int threads) {
    const std::size_t budget = sort_memory_budget(rows * row_bytes);
    switch (row_bytes) {
#define ZAV_FIXED_WIDTH(W)                                                                         \
    case W:                                                                                        \
        sort_carrier(FixedRows<W, Codec>{base, key_offset, codec}, rows, threads, budget);         \
        return;
        ZAV_FIXED_WIDTH(4)
        ZAV_FIXED_WIDTH(8)
        ZAV_FIXED_WIDTH(12)
        ZAV_FIXED_WIDTH(16)
        ZAV_FIXED_WIDTH(20)
        ZAV_FIXED_WIDTH(24)
        ZAV_FIXED_WIDTH(32)
        ZAV_FIXED_WIDTH(40)
        ZAV_FIXED_WIDTH(48)
        ZAV_FIXED_WIDTH(64)
#undef ZAV_FIXED_WIDTH
    default:
        sort_carrier(AnyRows<Codec>{base, static_cast<std::size_t>(row_bytes), key_offset, codec},
                     rows, threads, budget);
    }
}

// Fills the entries with each row's recoded key and its number.
template <class Codec>
void fill_entries(OrderEntry* entries, const unsigned char* base, std::int64_t row_bytes,
                  std::size_t key_offset, Codec codec, std::int64_t rows, int threads) {
    const std::int64_t block = 1 << 16;
    for_each_task(threads, (rows + block - 1) / block, [&](std::int64_t b) {
        for (std::int64_t r = b * block; r < std::min(rows, (b + 1) * block); ++r) {
            entries[r].key =
                read_key(codec, base + static_cast<std::size_t>(r * row_bytes) + key_offset);
            entries[r].row = static_cast<std::uint64_t>(r);
        }
    });
}

template <class Codec>
int sort_with_codec(ValueTable& table, std::int64_t nsl, std::int64_t kc, Codec codec, int threads,
                    RowOrder& order) {
    const std::int64_t width = element_width(table.kind);
    const std::int64_t row_bytes = nsl * width;
    const std::int64_t rows = table.count / nsl;
    const std::size_t key_offset = static_cast<std::size_t>(kc * width);
    unsigned char* base = table.data.get();

    // Entries cost 16 bytes a row: used for wide rows when that stays within
    // an eighth of the table plus 16 MiB.
    const std::int64_t entry_bytes = static_cast<std::int64_t>(sizeof(OrderEntry)) * rows;
    if (row_bytes > widest_in_place && entry_bytes <= rows * row_bytes / 8 + (16 << 20)) {
        std::unique_ptr<OrderEntry[]> entries(new (std::nothrow)
                                                  OrderEntry[static_cast<std::size_t>(rows)]);
        if (entries != nullptr) {
            fill_entries(entries.get(), base, row_bytes, key_offset, codec, rows, threads);
            // The entries count against the working memory of the sort.
            const std::size_t budget = sort_memory_budget(rows * row_bytes);
            const std::size_t taken = static_cast<std::size_t>(entry_bytes);
            sort_carrier(Entries{entries.get()}, rows, threads,
                         budget > taken + (1 << 20) ? budget - taken : std::size_t{1} << 20);
            order.entries = std::move(entries);
            order.rows = rows;
            return 0;
        }
        // Without room for the entries the rows are exchanged in place.
    }
    sort_in_place(base, row_bytes, key_offset, codec, rows, threads);
    return 0;
}

} // namespace

int default_sort_threads() {
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : static_cast<int>(std::min(hardware, 64U));
}

int sort_threads_for(int requested) {
    return requested <= 0 ? default_sort_threads() : std::min(requested, max_sort_threads);
}

int fast_sort_table(ValueTable& table, std::int64_t nsl, std::int64_t kc, Direction direction,
                    int threads, RowOrder& order) {
    order = RowOrder{};
    if (table.count / nsl < 2)
        return 0;
    threads = sort_threads_for(threads);
    const bool descending = direction == Direction::Descending;
    if (table.kind == ElementKind::Double)
        return sort_with_codec(table, nsl, kc, DoubleKey{descending ? ~0ULL : 0ULL}, threads,
                               order);
    return sort_with_codec(table, nsl, kc, LongKey{descending ? ~0U : 0U}, threads, order);
}

int apply_row_order(ValueTable& table, std::int64_t nsl, RowOrder& order) {
    if (order.rows == 0)
        return 0;
    const std::size_t row_bytes = static_cast<std::size_t>(nsl * element_width(table.kind));
    std::unique_ptr<unsigned char[]> held(new (std::nothrow) unsigned char[row_bytes]);
    if (held == nullptr) {
        line_output("Chyba: nelze alokovat pamet");
        return -1;
    }
    unsigned char* base = table.data.get();
    OrderEntry* entries = order.entries.get();
    // Follow each cycle of the permutation once; a placed row is marked by
    // pointing its entry at itself.
    for (std::int64_t start = 0; start < order.rows; ++start) {
        if (entries[start].row == static_cast<std::uint64_t>(start))
            continue;
        std::memcpy(held.get(), base + static_cast<std::size_t>(start) * row_bytes, row_bytes);
        std::int64_t k = start;
        for (;;) {
            const std::int64_t source = static_cast<std::int64_t>(entries[k].row);
            entries[k].row = static_cast<std::uint64_t>(k);
            unsigned char* target = base + static_cast<std::size_t>(k) * row_bytes;
            if (source == start) {
                std::memcpy(target, held.get(), row_bytes);
                break;
            }
            std::memcpy(target, base + static_cast<std::size_t>(source) * row_bytes, row_bytes);
            k = source;
        }
    }
    order = RowOrder{};
    return 0;
}
