// Tables whose keys are already strictly ascending or strictly descending in
// the sort's order have only one correct order: found by one parallel pass,
// and then left alone or reversed.
#pragma once

#include "platform/parallel.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace zav_sort {

namespace sort_engine {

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

} // namespace sort_engine

} // namespace zav_sort
