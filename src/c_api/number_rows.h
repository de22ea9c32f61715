// The buffer sort for the kinds of numbers beyond the tool's two: every kind
// of include/zav_sort.h but ZAV_SORT_DOUBLE and ZAV_SORT_INT32, which take
// the tool's own paths. Their rows are sorted in place as the tool's are,
// each kind's keys through a codec of their own (engine/fast_sort.h:
// fast_sort_numbers).
#pragma once

#include "zav_sort.h"

#include <cstdint>

namespace zav_sort {

// Whether the C kind is one of those.
bool sorted_as_number_kind(int kind);

// zav_sort_rows_ex for those kinds, its options already read: checks them,
// sorts and gives the status code, with the system's error number of a
// failure in `system_error`; no exception leaves it. As for the tool's
// kinds, progress is told at the start and the end of the sort, and the
// cancel is asked before the sort and, for rows sorted through entries,
// before they move into their order; rows are never told final early: they
// all are when it returns.
int sort_rows_of_number_kind(void* data, std::int64_t rows, const zav_sort_options& options,
                             int& system_error);

} // namespace zav_sort
