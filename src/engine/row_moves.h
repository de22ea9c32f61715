// Moving the rows of a table in place into the order that (key, row) entries
// describe (value_table.h: row k of the result is the row now at
// entries[k].row), as the sort leaves it for wide rows and for the widened
// keys of the library's other kinds of numbers.
//
// Following the permutation's cycles one after another through a single
// held row takes one copy a row, but every step waits for the memory of the
// step before. So the cycles are cut into segments at marked positions: the
// marked rows are first copied aside, then every segment is walked on its
// own, from its mark to the position just before the next mark of its
// cycle, which takes its row from the copy aside. The segments touch
// disjoint rows, so they run on all the threads at once, and each thread
// walks several of them in turns, so that their waits for memory overlap. A
// cycle without a mark is left for the next round, which marks among the
// positions still out of place; each round places at least as many rows as
// it marks, and the rows held aside at once stay within the memory given.
#pragma once

#include "engine/value_table.h"

#include <cstddef>
#include <cstdint>

namespace zav_sort {

// Moves the `rows` rows of `row_bytes` bytes at `base` into the order of
// `entries`, whose keys and rows it overwrites. Up to `threads` threads share
// the moves, holding at most `memory` bytes aside, the rows of the marks and
// their positions (with room for fewer than a 32nd of the rows, and for
// small tables, the cycles are followed one by one). Returns 0, or -1
// without memory for one row (the rows are then unchanged).
int move_rows_into_order(unsigned char* base, std::size_t row_bytes, OrderEntry* entries,
                         std::int64_t rows, int threads, std::size_t memory);

} // namespace zav_sort
