// What a face asks of a sort job, as one record, and the one planner that
// decides from it how the job runs: the sort's threads and those it leaves
// to a writer, in memory or out of core, and the job's memory. The faces
// (the command line, the C interface, the Python module through it) only
// check their own spellings and translate them into a JobRequest.
#pragma once

#include "engine/value_table.h"

#include <cstdint>

namespace zav_sort {

struct JobRequest {
    std::int64_t columns = 1;    // elements a row
    std::int64_t key_column = 0; // counted from 0
    ElementKind kind = ElementKind::Double;
    Direction direction = Direction::Ascending;
    // Threads of the sort: 0 (or less) for the default, default_sort_threads
    // (platform/thread_count.h); values above max_sort_threads act as it.
    int threads = 0;
    // The job's memory: the most bytes it may keep, the table and all the
    // sort takes beside it (the tool's -pam); 0 for what the process may use
    // (default_memory_budget). A table that does not fit is sorted out of
    // core, which shares this memory out itself (out_of_core/memory_plan.h).
    std::int64_t job_memory = 0;
};

// How many threads a job keeps busy, decided once for it.
struct ThreadPlan {
    int sort = 1; // the sort's threads
    // The threads the sort keeps busy while a thread of its own writes the
    // rows it tells final (a sort that streams its rows out): the processors
    // less one, since sharing a core halves the writer's rate; 0 (all) on a
    // single processor.
    int beside_writer = 0;
};

// The threads for a request of `requested` threads (JobRequest::threads).
ThreadPlan plan_threads(int requested);

// How a file job runs.
struct JobPlan {
    ThreadPlan threads;
    std::int64_t job_memory = 0; // bytes, the default worked out
    bool in_memory = true;       // the table and the fast sort's needs fit job_memory
};

// The plan of a job on a table of `table_bytes` bytes (-1: not known, sorted
// in memory, where the read finds out).
JobPlan plan_job(const JobRequest& request, std::int64_t table_bytes);

} // namespace zav_sort
