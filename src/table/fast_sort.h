// The fast way to sort a whole table with exactly the order of sort_rows.
//
// The plain procedure's result depends only on the keys: which rows it
// compares and exchanges is fixed by the key sequence alone. So the same
// procedure may run on anything that carries the keys in the same positions
// (the rows themselves, or compact (key, row) entries), with keys recoded as
// unsigned integers whose "<" is exactly "before", and the two disjoint parts
// of every partition may be sorted on different threads. See fast_sort.cpp.
#pragma once

#include "table_sort.h"
#include "value_table.h"

#include <cstdint>

// The most threads a sort uses, whatever is asked.
constexpr int max_sort_threads = 256;

// The thread count used when none is given: the machine's hardware threads,
// at most 64, at least 1.
int default_sort_threads();

// The thread count a sort really uses for a request: default_sort_threads()
// for 0 or less, at most max_sort_threads.
int sort_threads_for(int requested);

// Sorts all rows of the table by column kc with the result of sort_rows over
// the whole table. The rows are either moved in place (order.rows stays 0) or
// left where they are with `order` describing the result. `threads` is read
// by sort_threads_for. Returns
// 0, or -1 after "no memory".
int fast_sort_table(ValueTable& table, std::int64_t nsl, std::int64_t kc, Direction direction,
                    int threads, RowOrder& order);

// Moves the rows of the table into the order described by `order` (which it
// consumes) through one row buffer. Returns 0, or -1 after "no memory".
int apply_row_order(ValueTable& table, std::int64_t nsl, RowOrder& order);
