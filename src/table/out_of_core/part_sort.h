// Sorting one part of a table out of core in memory: the part's rows, read
// into the work area, sorted there by the fast sort with the procedure's
// bytes, within the working memory the budget leaves it.
#pragma once

#include "../fast_sort.h"
#include "out_of_core_sort.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace out_of_core {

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
    tuning.memory_budget = static_cast<std::size_t>(std::max<std::int64_t>(1, sort_memory));
    fast_sort_table(part, job.nsl, job.kc, job.direction, threads, order, tuning);
    const int applied = apply_row_order(part, job.nsl, order);
    area = std::move(part.data);
    return applied;
}

} // namespace out_of_core
