// The sort job: load a table file, reorder its rows by one column, save it.
//
// The row order is the one fixed by the plain procedure (the tests' oracle,
// tests/oracle/plain_sort.h), for every thread count; the faster paths
// reproduce it byte for byte.
#pragma once

#include "value_table.h"

#include <cstdint>

// The step of the job that failed: reading the input, the column count that
// does not divide it, the sort, or writing the output.
enum class JobStep { None, Read, Shape, Sort, Write };

// Loads `fic`, prints the row count, sorts by column `kc` (counted from 0) on
// up to `threads` threads (0: as many as the machine has) and saves to `foc`.
// Requires nsl > 0 and 0 <= kc < nsl. Returns 0, -1 after its message,
// table_output_rejected (table_file.h) after its message when the output
// proved to be the input or a terminal once it was open, or table_output_busy
// after its message when another job writes the output; the failed step goes
// to `failed` when it is given. `memory_budget` is the most bytes the job may
// keep in memory (0: default_memory_budget); a table that does not fit it is
// sorted out of core, with the same bytes.
int sort_table_file(const char* fic, const char* foc, std::int64_t nsl, std::int64_t kc,
                    int long_values, int decr, int threads = 0, JobStep* failed = nullptr,
                    std::int64_t memory_budget = 0);

// Sorts every row of the table in place, with exactly the result of
// the plain procedure over the whole table, by the fastest way available, on up to
// `threads` threads (0: as many as the machine has). Returns 0, or -1 after
// "no memory".
int sort_table_rows(ValueTable& table, std::int64_t nsl, std::int64_t kc, Direction direction,
                    int threads = 0);
