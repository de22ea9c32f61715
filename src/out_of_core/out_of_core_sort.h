// Sorting a table larger than the memory the job may use, with exactly the
// bytes of the sort in memory: the output file is the work area, and the
// procedure's steps run on it through a few pages in memory until a part fits
// the budget; that part is then sorted in memory. See out_of_core_sort.cpp for
// why the result is the same.
#pragma once

#include "engine/job_outcome.h"
#include "engine/value_table.h"
#include "platform/file_access.h"

#include <cstdint>
#include <cstdio>

namespace zav_sort {

struct OutOfCoreJob {
    std::FILE* input = nullptr;   // the table, from its start
    OutputFile* output = nullptr; // opened for reading and writing, not yet started
    std::int64_t rows = 0;
    std::int64_t nsl = 0;
    std::int64_t kc = 0;
    ElementKind kind = ElementKind::Double;
    Direction direction = Direction::Ascending;
    int threads = 1;
    // The job's memory in bytes (JobPlan::job_memory), which the memory plan
    // (memory_plan.h) shares out.
    std::int64_t job_memory = 0;
    // Told the phases, the progress and the rows kept as final; asked at
    // every step, part and range whether to stop. Null for none.
    const JobObserver* observer = nullptr;
};

// What stopped a sort out of core.
enum class OutOfCoreFailure { None, Read, Write, Memory, Stopped };

// What a sort out of core did, for tests and the bench.
struct OutOfCoreReport {
    OutOfCoreFailure failure = OutOfCoreFailure::None;
    std::int64_t steps = 0;        // steps made on the file
    std::int64_t tree_steps = 0;   // of them, steps driven by a tree of the keys
    std::int64_t lane_steps = 0;   // and of those, steps worked out from the greatest keys
    std::int64_t team_steps = 0;   // and steps made by a team of threads
    std::int64_t parts = 0;        // parts sorted in memory
    std::int64_t parts_beside = 0; // of them, parts sorted side by side with others
    std::int64_t parts_behind = 0; // and parts sorted while a chain of tree steps went on
    std::int64_t bytes_moved = 0;  // bytes read and written
    bool distributed = false;      // the keys proved distinct and were sorted by ranges
    std::int64_t told_final = 0;   // rows told final to the observer, from the first
    int system_error = 0;          // the operating system's error of a failed read or write
};

// Sorts the job's table into its output. Returns 0, or -1 with the failure in
// the report (Stopped when the observer asked); the output then holds only
// the rows that were already in their final place at its start, and is cut
// after them: what an interrupt would have left.
int sort_out_of_core(const OutOfCoreJob& job, OutOfCoreReport* report = nullptr);

} // namespace zav_sort
