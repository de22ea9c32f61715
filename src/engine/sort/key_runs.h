// Keys that run, in position order: one run, or two that meet, rising then
// falling (a tent) or falling then rising (a V), as the greatest keys of a
// part shaped like a tent or a V do. Entries whose keys run that way are
// sorted by reversing the falling runs and merging the two, in time linear
// in their number, instead of by a radix sort.
#pragma once

#include "engine/value_table.h"

#include <algorithm>
#include <cstdint>

namespace zav_sort {

namespace sort_engine {

// How keys run: `runs` 1 or 2 (0: neither), the second starting at `split`,
// and whether the first rises (each key at most the next).
struct KeyRuns {
    int runs = 0;
    std::int64_t split = 0;
    bool rising = false;
};

template <class T, class KeyOf> KeyRuns runs_of(const T* v, std::int64_t n, KeyOf key) {
    const auto end = [&](std::int64_t from, bool rising) {
        for (; from + 1 < n; ++from)
            if (rising ? key(v[from + 1]) < key(v[from]) : key(v[from]) < key(v[from + 1]))
                break;
        return from + 1;
    };
    const std::int64_t up = end(0, true);
    const std::int64_t down = end(0, false);
    if (up >= n || down >= n)
        return {1, n, up >= n};
    if (end(up, false) >= n)
        return {2, up, true};
    if (end(down, true) >= n)
        return {2, down, false};
    return {};
}

// Whether the keys of v[0..n) at or above `least`, in order, run (one run or
// two, as runs_of finds them), the others passed over.
template <class Key> bool keys_run_from(const Key* v, std::int64_t n, Key least) {
    int turns = 0;
    int way = 0; // 1 rising, -1 falling, 0 not yet known
    const Key* last = nullptr;
    for (const Key* k = v; k < v + n; ++k) {
        if (*k < least)
            continue;
        if (last != nullptr && *k != *last) {
            const int now = *last < *k ? 1 : -1;
            if (way != 0 && now != way && ++turns > 1)
                return false;
            way = now;
        }
        last = k;
    }
    return true;
}

// Sorts e[0..n) by key when their keys run (runs_of), through the `room`
// entries after them, which must hold the smaller run; false, with the
// entries in some order, when they do not run or the room is too small.
// Entries of one key may come out in any order.
inline bool merge_runs(OrderEntry* e, std::int64_t n, std::int64_t room) {
    const KeyRuns runs = runs_of(e, n, [](const OrderEntry& x) { return x.key; });
    const std::int64_t a = runs.split;
    if (runs.runs == 0 || room < std::min(a, n - a))
        return false;
    if (runs.rising)
        std::reverse(e + a, e + n);
    else
        std::reverse(e, e + a);
    if (a == n)
        return true;
    // Two rising runs, e[0..a) and e[a..n): the smaller is copied out and
    // merged from its own end, so no entry is written over before it is read.
    OrderEntry* const out = e + n;
    if (a <= n - a) {
        std::copy(e, e + a, out);
        std::int64_t x = 0;
        std::int64_t y = a;
        std::int64_t w = 0;
        while (x < a && y < n)
            e[w++] = e[y].key < out[x].key ? e[y++] : out[x++];
        std::copy(out + x, out + a, e + w);
    } else {
        std::copy(e + a, e + n, out);
        std::int64_t x = a - 1;
        std::int64_t y = n - a - 1;
        std::int64_t w = n - 1;
        while (x >= 0 && y >= 0)
            e[w--] = out[y].key < e[x].key ? e[x--] : out[y--];
        std::copy(out, out + y + 1, e);
    }
    return true;
}

} // namespace sort_engine

} // namespace zav_sort
