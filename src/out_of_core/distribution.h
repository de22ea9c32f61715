// The sort out of core of a table whose keys are all distinct: one pass
// counts the rows of each range of keys, one pass moves every row into its
// range's place in the output, and each range, which fits the budget, is then
// sorted in memory. With distinct keys the table has only one sorted order,
// which is the procedure's (see distribution.cpp).
#pragma once

#include "engine/value_table.h"
#include "out_of_core/out_of_core_sort.h"

#include <cstdint>

namespace zav_sort {

namespace out_of_core {

// Where the distribution ended: the table sorted; two equal keys found (the
// output then holds nothing of value, and nothing of it is kept); not tried,
// since the ranges would not fit the memory (nothing was written); or a read,
// write or memory failure, which `report` names.
enum class Distribution { Sorted, NotDistinct, NotTried, Failed };

struct DistributionSpace {
    TableBytes* area;         // the work area: ranges are sorted in it
    std::int64_t area_bytes;  // its size
    std::int64_t part_rows;   // the most rows sorted in memory at once
    std::int64_t budget;      // the job's whole budget
    std::int64_t sort_memory; // what a range's sort may hold beside it
};

template <class Codec>
Distribution sort_by_distribution(const OutOfCoreJob& job, Codec codec,
                                  const DistributionSpace& space, OutOfCoreReport& report);

} // namespace out_of_core

} // namespace zav_sort
