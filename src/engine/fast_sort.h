// The fast way to sort a whole table with exactly the order of the plain procedure
// (tests/oracle/plain_sort.h): the same procedure, run on compact carriers of the keys,
// with cheaper steps, on several threads, and never slower than O(n log^2 n).
// See fast_sort.cpp for why the result is the same.
#pragma once

#include "engine/number_kind.h"
#include "engine/sort/final_rows.h"
#include "engine/value_table.h"

#include <cstddef>
#include <cstdint>

namespace zav_sort {

// Knobs of the sort, for tests, the library's buffer sort and the sort of a
// part out of core; the tool's sort in memory uses the defaults.
struct SortTuning {
    // Every part is sorted by tree-driven steps from its first step, instead
    // of only the parts on which the middle pivot keeps splitting badly.
    bool tree_from_start = false;
    // The scratch cap: the most bytes the sort may spend beside the table on
    // its working memory and on (key, row) entries; 0 for the shares of
    // sort/memory_budget.h. A smaller cap only takes slower paths.
    std::size_t scratch_cap = 0;
};

// Sorts all rows of the table by column kc with the result of the plain procedure over
// the whole table. The rows are either moved in place (order.rows stays 0) or
// left where they are with `order` describing the result. `threads` is read
// by sort_threads_for. Rows moved in place may be told to `final_rows` as
// soon as their place is final (see sort/final_rows.h). Returns 0: without
// memory every path falls back to a slower one with the same bytes.
int fast_sort_table(ValueTable& table, std::int64_t nsl, std::int64_t kc, Direction direction,
                    int threads, RowOrder& order, const SortTuning& tuning = {},
                    const FinalRows& final_rows = {});

// The most memory fast_sort_table takes beside a table of `table_bytes`
// bytes in rows of `row_bytes` bytes, with no cap of its own: its working
// memory (sort/memory_budget.h) and, for rows wider than it exchanges in
// place, 16 bytes a row of (key, row) entries.
std::int64_t fast_sort_working_bytes(std::int64_t table_bytes, std::int64_t row_bytes);

// Sorts the `rows` rows of `nsl` numbers of `kind` at `base` by column kc
// with the result of the plain procedure, as fast_sort_table sorts the
// tool's two kinds: each kind's keys have a codec of their own
// (sort/key_codec.h) and the rows are moved in place (order.rows stays 0),
// or, when they are wider than the exchange in place and their entries fit,
// left where they are with `order` describing the result
// (apply_order_to_rows moves them). `tuning` as for fast_sort_table.
// Returns 0: without memory every path falls back to a slower one with the
// same bytes.
int fast_sort_numbers(unsigned char* base, NumberKind kind, std::int64_t rows, std::int64_t nsl,
                      std::int64_t kc, Direction direction, int threads, RowOrder& order,
                      const SortTuning& tuning = {});

// Whether fast_sort_table surely moves the rows of such a table in place
// (it may also do so when this says no, for want of memory).
bool fast_sort_moves_rows(std::int64_t nsl, ElementKind kind, std::int64_t rows);

// Moves the rows of the table into the order described by `order` (which it
// consumes), on the sort's threads and within its working memory
// (row_moves.h). Returns 0, or -1 without memory for one row (the rows are
// then unchanged, and the caller says so).
int apply_row_order(ValueTable& table, std::int64_t nsl, RowOrder& order);

// The same for rows of `row_bytes` bytes at `base`.
int apply_order_to_rows(unsigned char* base, std::size_t row_bytes, RowOrder& order);

} // namespace zav_sort
