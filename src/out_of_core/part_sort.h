// Sorting one part of a table out of core in memory: the part's rows, read
// into the work area, sorted there by the fast sort with the procedure's
// bytes, within the working memory the budget leaves it.
#pragma once

#include "engine/fast_sort.h"
#include "engine/sort/radix_sort.h"
#include "out_of_core/out_of_core_sort.h"
#include "platform/parallel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zav_sort {

namespace out_of_core {

// The threads that sort a part of `rows` rows in memory within `memory`
// bytes beside it, of the `threads` of the job. A part of many rows whose
// keys are distinct is radix sorted by all of its threads, each with a
// scratch and a stripe of bucket counts of its own (sort/radix_sort.h): as
// many threads take part as `memory` holds those of, one at least. (The
// duplicate test before it has freed its memory by then.)
inline int part_sort_threads(std::int64_t rows, std::int64_t memory, int threads) {
    using namespace radix_detail;
    if (threads <= 1 || rows < 2 * wide_from)
        return threads;
    constexpr auto each =
        static_cast<std::int64_t>(Scratch::most_bytes + 2 * max_buckets * sizeof(std::int64_t));
    return static_cast<int>(std::clamp<std::int64_t>(memory / each, 1, threads));
}

// Sorts the `rows` rows at `base` (the start of the work area, or one part
// of several that lie side by side in it) on `threads` threads within
// `sort_memory` bytes beside them. Returns 0, or -1 without memory for the
// row buffer that puts them in order.
inline int sort_rows_in_memory(unsigned char* base, std::int64_t rows, const OutOfCoreJob& job,
                               int threads, std::int64_t sort_memory) {
    if (rows < 2)
        return 0;
    RowOrder order;
    SortTuning tuning;
    tuning.scratch_cap = static_cast<std::size_t>(std::max<std::int64_t>(1, sort_memory));
    const NumberKind kind =
        job.kind == ElementKind::Double ? NumberKind::Float64 : NumberKind::Int32;
    fast_sort_numbers(base, kind, rows, job.nsl, job.kc, job.direction, threads, order, tuning);
    return apply_order_to_rows(base, static_cast<std::size_t>(job.nsl * element_width(job.kind)),
                               order);
}

// The same for the rows at the start of `area`.
inline int sort_part_in_memory(TableBytes& area, std::int64_t rows, const OutOfCoreJob& job,
                               int threads, std::int64_t sort_memory) {
    return sort_rows_in_memory(area.get(), rows, job, threads, sort_memory);
}

// A part among those that lie side by side in the work area: its first row
// in the table and its rows.
struct AreaPart {
    std::int64_t lo = 0;
    std::int64_t rows = 0;
};
constexpr std::size_t most_side_by_side = 64;

// Sorts the `count` parts (at most most_side_by_side) that lie one after
// another from `base`, `total_rows` rows in all, at once on `threads`
// threads within `sort_memory` bytes beside them: the largest parts start
// first, and each part's threads and memory are its share by rows, one
// thread at least. False when a part had no memory for its row buffer.
inline bool sort_parts_side_by_side(const OutOfCoreJob& job, unsigned char* base,
                                    const AreaPart* parts, std::size_t count,
                                    std::int64_t total_rows, int threads,
                                    std::int64_t sort_memory) {
    const std::int64_t row_bytes = job.nsl * element_width(job.kind);
    std::array<std::size_t, most_side_by_side> order{};
    std::array<std::int64_t, most_side_by_side> offsets{};
    std::int64_t at = 0;
    for (std::size_t k = 0; k < count; ++k) {
        order[k] = k;
        offsets[k] = at;
        at += parts[k].rows;
    }
    std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count),
              [parts](std::size_t x, std::size_t y) { return parts[x].rows > parts[y].rows; });
    std::atomic<bool> short_of_memory{false};
    for_each_task(threads, static_cast<std::int64_t>(count), [&](std::int64_t t) {
        const std::size_t k = order[static_cast<std::size_t>(t)];
        const std::int64_t rows = parts[k].rows;
        const std::int64_t memory =
            sort_memory / total_rows * rows + sort_memory % total_rows * rows / total_rows;
        const int share = static_cast<int>(
            std::max<std::int64_t>(1, static_cast<std::int64_t>(threads) * rows / total_rows));
        const int sorters = part_sort_threads(rows, memory, share);
        if (sort_rows_in_memory(base + offsets[k] * row_bytes, rows, job, sorters, memory) != 0)
            short_of_memory = true;
    });
    return !short_of_memory;
}

} // namespace out_of_core

} // namespace zav_sort
