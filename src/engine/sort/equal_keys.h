// A part whose keys are all equal, finished without its steps.
//
// When every key of a part is equal, every position stops both scans of a
// step, so the step exchanges the first row with the last, the second with
// the one before the last, and so on: it reverses the part. It then splits
// the part in the middle: 2h rows into the first h and the last h, 2h + 1
// rows likewise, with the middle row left in place outside both. The halves
// again hold equal keys, so the procedure's result on such a part is a
// permutation that depends on its length alone. Here it is listed (the
// source of every final position) and applied by following its cycles: at
// most one exchange a row, where the steps make one a row on each of log2 n
// levels. Tables with few key values end in such parts for most of their
// levels.
#pragma once

#include <cstdint>

namespace zav_sort {

namespace sort_engine {

// Parts from and up to these sizes are finished so; the list of sources
// takes 4 bytes a row of the largest.
constexpr std::int64_t equal_part_least_rows = 16;
constexpr std::int64_t equal_part_most_rows = 8192;

// Room for the list of one part, made once for a serial sort and lent to
// every part it finishes.
struct EqualPartRoom {
    std::int32_t sources[equal_part_most_rows];
};

// Whether every key of lo..hi is equal. The first, middle and last keys are
// tried first, so most parts with different keys cost three reads.
template <class A> bool keys_all_equal(const A& a, std::int64_t lo, std::int64_t hi) {
    const typename A::Key first = a.key(lo);
    if (a.key(hi) != first || a.key(lo + (hi - lo) / 2) != first)
        return false;
    constexpr std::int64_t stretch = 16;
    for (std::int64_t p = lo + 1; p <= hi; p += stretch) {
        const std::int64_t end = p + stretch <= hi + 1 ? p + stretch : hi + 1;
        bool differs = false;
        for (std::int64_t q = p; q < end; ++q)
            differs |= a.key(q) != first;
        if (differs)
            return false;
    }
    return true;
}

// Writes the sources of the final positions of a part of n equal keys whose
// rows are, in order, the offsets start, start + step, ... (step is 1 or -1),
// from `out` on; returns the end of what it wrote.
inline std::int32_t* equal_part_sources(std::int32_t start, std::int32_t step, std::int32_t n,
                                        std::int32_t* out) {
    for (;;) {
        if (n <= 1) {
            if (n == 1)
                *out++ = start;
            return out;
        }
        // The step reverses the part, then splits it.
        start += step * (n - 1);
        step = -step;
        const std::int32_t half = n / 2;
        out = equal_part_sources(start, step, half, out);
        if (n % 2 == 1) {
            *out++ = start + step * half; // the middle row stays
            start += step * (half + 1);
        } else {
            start += step * half;
        }
        n = half;
    }
}

// The procedure's result on lo..hi, whose keys are all equal and which holds
// at most equal_part_most_rows rows.
template <class A>
void sort_equal_part(const A& a, std::int64_t lo, std::int64_t hi, EqualPartRoom& room) {
    const std::int32_t n = static_cast<std::int32_t>(hi - lo + 1);
    std::int32_t* source = room.sources;
    equal_part_sources(0, 1, n, source);
    // Position x takes the row now at source[x]. Along each cycle the row of
    // its first position is carried forward by the exchanges; a placed
    // position is marked by pointing it at itself.
    for (std::int32_t first = 0; first < n; ++first) {
        std::int32_t x = first;
        for (;;) {
            const std::int32_t y = source[x];
            source[x] = x;
            if (y == first)
                break;
            a.swap(lo + x, lo + y);
            x = y;
        }
    }
}

// The procedure's result on lo..hi, whose keys are all equal, of any
// length: each step on more rows than the list holds reverses the part and
// splits it in halves that hold equal keys again, so the reversal is made
// directly, with the step's exchanges in the step's order, and the halves
// follow down to the length the list finishes.
template <class A>
void sort_equal_keys(const A& a, std::int64_t lo, std::int64_t hi, EqualPartRoom& room) {
    // Two or three rows: the reversal is the one exchange of the first row
    // with the last, and the halves hold one row each.
    if (hi - lo + 1 <= 3) {
        if (lo < hi)
            a.swap(lo, hi);
        return;
    }
    while (hi - lo + 1 > equal_part_most_rows) {
        const std::int64_t half = (hi - lo + 1) / 2;
        for (std::int64_t k = 0; k < half; ++k)
            a.swap(lo + k, hi - k);
        sort_equal_keys(a, lo, lo + half - 1, room);
        lo = hi - half + 1;
    }
    if (lo < hi)
        sort_equal_part(a, lo, hi, room);
}

} // namespace sort_engine

} // namespace zav_sort
