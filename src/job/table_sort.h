// The sort job: load a table file, reorder its rows by one column, save it.
//
// The row order is the one fixed by the plain procedure (the tests' oracle,
// tests/oracle/plain_sort.h), for every thread count; the faster paths
// reproduce it byte for byte.
#pragma once

#include "engine/job_outcome.h"
#include "engine/value_table.h"
#include "job/job_plan.h"

#include <cstdint>

namespace zav_sort {

// Loads `fic`, sorts its rows by the request's key column on the planned
// threads (job_plan.h) and saves them to `foc`. Requires columns > 0 and
// 0 <= key_column < columns. A table that does not fit the job's memory is
// sorted out of core, with the same bytes. Prints nothing: the observer
// hears the phases, the progress, the row count and the final rows, and may
// stop the job.
//
// The steps, and so the failure a job ends with: the input is opened
// (InputOpen), then the output (see open_table_output), before the input is
// read. A failure of the output is held until the input's size has been
// checked (BadFormat, Shape) and the row count told; the input is then not
// read. Else the input is read (NoMemory, ReadFailed), its shape checked,
// the row count told, the rows sorted (NoMemory) and written (WriteFailed);
// Stopped when the observer asked.
JobOutcome sort_table_file(const JobRequest& request, const char* fic, const char* foc,
                           const JobObserver* observer = nullptr);

// The same with the request's fields one by one: rows of `nsl` elements
// keyed on column `kc`, 4-byte integers when long_values != 0, descending
// when decr != 0.
JobOutcome sort_table_file(const char* fic, const char* foc, std::int64_t nsl, std::int64_t kc,
                           int long_values, int decr, int threads = 0,
                           const JobObserver* observer = nullptr, std::int64_t job_memory = 0);

// Sorts every row of the table in place, with exactly the result of
// the plain procedure over the whole table, by the fastest way available, on
// up to `threads` threads (0: as many as the machine has). Returns 0, or -1
// without memory (the rows are then unchanged).
int sort_table_rows(ValueTable& table, std::int64_t nsl, std::int64_t kc, Direction direction,
                    int threads = 0);

} // namespace zav_sort
