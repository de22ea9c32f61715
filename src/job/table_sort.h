// The sort job: load a table file, reorder its rows by one column, save it.
//
// The row order is the one fixed by the plain procedure (the tests' oracle,
// tests/oracle/plain_sort.h), for every thread count; the faster paths
// reproduce it byte for byte.
#pragma once

#include "engine/job_outcome.h"
#include "engine/value_table.h"

#include <cstdint>

namespace zav_sort {

// Loads `fic`, sorts its rows by column `kc` (counted from 0) on up to
// `threads` threads (0: as many as the machine has) and saves them to `foc`.
// Requires nsl > 0 and 0 <= kc < nsl. `memory_budget` is the most bytes the
// job may keep in memory (0: default_memory_budget); a table that does not
// fit it is sorted out of core, with the same bytes. Prints nothing: the
// observer hears the phases, the progress, the row count and the final
// rows, and may stop the job.
//
// The steps, and so the failure a job ends with: the input is opened
// (InputOpen), then the output (see open_table_output), before the input is
// read. A failure of the output is held until the input's size has been
// checked (BadFormat, Shape) and the row count told; the input is then not
// read. Else the input is read (NoMemory, ReadFailed), its shape checked,
// the row count told, the rows sorted (NoMemory) and written (WriteFailed);
// Stopped when the observer asked.
JobOutcome sort_table_file(const char* fic, const char* foc, std::int64_t nsl, std::int64_t kc,
                           int long_values, int decr, int threads = 0,
                           const JobObserver* observer = nullptr, std::int64_t memory_budget = 0);

// Sorts every row of the table in place, with exactly the result of
// the plain procedure over the whole table, by the fastest way available, on
// up to `threads` threads (0: as many as the machine has). Returns 0, or -1
// without memory (the rows are then unchanged).
int sort_table_rows(ValueTable& table, std::int64_t nsl, std::int64_t kc, Direction direction,
                    int threads = 0);

} // namespace zav_sort
