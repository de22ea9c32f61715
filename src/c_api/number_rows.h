// zav_sort_rows for the kinds of numbers beyond the tool's two: every kind of
// include/zav_sort.h but ZAV_SORT_DOUBLE and ZAV_SORT_INT32, which take the
// tool's own paths. Their rows are sorted through (key, row) entries of
// widened keys (engine/fast_sort.h) and then moved into that order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zav_sort {

// Whether the C kind is one of those.
bool sorted_through_wide_keys(int kind);

// Checks the arguments of zav_sort_rows, sorts and gives its status code; no
// exception leaves it. Rows are never told final early: they all are when it
// returns.
int sort_rows_of_number_kind(void* data, int kind, std::int64_t rows, std::int64_t columns,
                             std::int64_t key_column, int descending, int threads,
                             std::size_t memory_budget);

} // namespace zav_sort
