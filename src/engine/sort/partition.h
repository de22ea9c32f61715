// One partition step of the procedure on a carrier, with the middle row's
// key as pivot: the plain scans, and the same scans done a block of keys at a
// time without branches, which list the stops of a block and pair the k-th
// left stop with the k-th right stop exactly as the plain scans do.
#pragma once

#include <algorithm>
#include <cstdint>

namespace zav_sort {

namespace sort_engine {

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
        partition_blocks<256>(a, pivot, lo, hi, i, j);
    } else if (hi - lo + 1 >= 32) {
        partition_blocks<16>(a, pivot, lo, hi, i, j);
    } else {
        i = lo;
        j = hi;
        partition_from(a, pivot, i, j);
    }
}

} // namespace sort_engine

} // namespace zav_sort
