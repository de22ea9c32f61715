// The work on one part of a table from one file to another, for a sort
// whose parts are shared out among processes that see the same files: one
// step of the procedure on a part, a part sorted in memory, and rows copied
// as they are. Each reads its part from a source file that it never writes
// and writes the part's rows, and only those, at their places in a target
// file, so that a piece of work that is run again (its process died) reads
// what it read the first time and writes the same bytes.
//
// Why the bytes are those of the procedure: see part_files.cpp.
#pragma once

#include "engine/value_table.h"
#include "out_of_core/out_of_core_sort.h"

#include <cstdint>
#include <cstdio>

namespace zav_sort {
namespace out_of_core {

// The table's shape and order.
struct PartLayout {
    std::int64_t nsl = 1;
    std::int64_t kc = 0;
    ElementKind kind = ElementKind::Double;
    Direction direction = Direction::Ascending;
    std::int64_t row_bytes() const { return nsl * element_width(kind); }
};

// Rows lo..hi of `source`, to be put at the same places of `target`.
struct PartRequest {
    std::FILE* source = nullptr;
    std::FILE* target = nullptr;
    PartLayout layout;
    std::int64_t lo = 0;
    std::int64_t hi = -1;
    std::int64_t budget = 0; // bytes the work may keep in memory
    int threads = 1;
};

// How a piece of work ended; a step also gives the parts it left, lo..j
// and i..hi (the rows between them hold the pivot's key and are final).
struct PartResult {
    OutOfCoreFailure failure = OutOfCoreFailure::None;
    int system_error = 0;
    std::int64_t i = 0;
    std::int64_t j = -1;
};

// One step of the procedure on the part, its pivot the key of the middle
// row, through a window of rows at each end of the part in memory.
PartResult step_part(const PartRequest& request);

// Whether a part of `rows` rows is sorted in memory within `budget`: as a
// part of the sort out of core, it takes at most ten elevenths of the
// budget, and its sort the rest as working memory.
bool part_fits(std::int64_t rows, std::int64_t row_bytes, std::int64_t budget);

// Sorts the part in memory with the procedure's bytes; the part must fit
// the budget (part_fits), else Memory.
PartResult sort_part(const PartRequest& request);

// Copies the part's rows as they are.
PartResult copy_part(const PartRequest& request);

// The leeway of a part of `rows` rows, as the sort out of core gives it,
// the leeway left after a step of lo..hi that left lo..j and i..hi, and
// whether a part whose leeway is spent switches to tree-driven steps.
int part_leeway(std::int64_t rows);
int part_leeway_after(int leeway, std::int64_t lo, std::int64_t hi, std::int64_t i, std::int64_t j);
bool part_takes_tree(int leeway, std::int64_t rows);

} // namespace out_of_core
} // namespace zav_sort
