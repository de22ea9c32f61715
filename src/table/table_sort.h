// The sort job: load a table file, reorder its rows by one column, save it.
//
// The row order is fixed by one quicksort procedure (pivot taken from the
// middle row, two scans that stop at keys not strictly before / after the
// pivot, exchange when the scans have not met, then both parts). Rows with
// equal keys end wherever that procedure puts them, and users rely on it, so
// every faster path must reproduce its result byte for byte.
//
// Order of keys ("before"): ascending x < y, descending x > y; for doubles a
// NaN key goes after every number in both directions and NaNs are equal to
// each other; -0.0 equals +0.0.
#pragma once

#include "value_table.h"

#include <cstdint>

enum class Direction { Ascending, Descending };

// Loads `fic`, prints the row count, sorts by column `kc` (counted from 0) on
// up to `threads` threads (0: as many as the machine has) and saves to `foc`.
// Requires nsl > 0 and 0 <= kc < nsl. Returns 0 or -1 after its message.
int sort_table_file(const char* fic, const char* foc, std::int64_t nsl, std::int64_t kc,
                    int long_values, int decr, int threads = 0);

// Sorts every row of the table in place, with exactly the result of
// sort_rows over the whole table, by the fastest way available, on up to
// `threads` threads (0: as many as the machine has). Returns 0, or -1 after
// "no memory".
int sort_table_rows(ValueTable& table, std::int64_t nsl, std::int64_t kc, Direction direction,
                    int threads = 0);

// Sorts rows lo..hi (inclusive) of the table in place by the plain procedure,
// the reference that every faster path is tested against.
// Returns 0, or -1 after "no memory" when its row buffer cannot be obtained.
int sort_rows(ValueTable& table, std::int64_t lo, std::int64_t hi, std::int64_t nsl,
              std::int64_t kc, Direction direction);

// Exchanges rows a and b through `row_buffer`, which holds one row.
void swap_rows(ValueTable& table, std::int64_t nsl, std::int64_t a, std::int64_t b,
               unsigned char* row_buffer);
