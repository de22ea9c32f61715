// Sorting one part of a table out of core in memory: the part's rows, read
// into the work area, sorted there by the fast sort with the procedure's
// bytes, within the working memory the budget leaves it.
#pragma once

#include "engine/fast_sort.h"
#include "engine/sort/radix_sort.h"
#include "out_of_core/out_of_core_sort.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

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

// Sorts the `rows` rows at the start of `area` on `threads` threads. Returns
// 0, or -1 without memory for the row buffer that puts them in order.
inline int sort_part_in_memory(TableBytes& area, std::int64_t rows, const OutOfCoreJob& job,
                               int threads, std::int64_t sort_memory) {
    if (rows < 2)
        return 0;
    ValueTable part;
    part.data = std::move(area);
    part.count = rows * job.nsl;
    part.kind = job.kind;
    RowOrder order;
    SortTuning tuning;
    tuning.scratch_cap = static_cast<std::size_t>(std::max<std::int64_t>(1, sort_memory));
    fast_sort_table(part, job.nsl, job.kc, job.direction, threads, order, tuning);
    const int applied = apply_row_order(part, job.nsl, order);
    area = std::move(part.data);
    return applied;
}

// Sorts the `rows` rows at `base`, one part of several that lie side by side
// in the work area, on `threads` threads within `sort_memory` bytes beside
// them: the same sort as sort_part_in_memory, through a pointer. Returns 0,
// or -1 without memory for the row buffer that puts them in order.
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

} // namespace out_of_core

} // namespace zav_sort
