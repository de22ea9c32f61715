// What a sort job tells its caller: how it ended, as a plain record, and,
// while it runs, its phases, its progress, the row count and the rows that
// are final, through an observer that may also ask it to stop. The job
// itself never prints; the faces (the tool, the C interface, the Python
// module) turn these into their own words.
#pragma once

#include <cstdint>

namespace zav_sort {

// How a job ended.
enum class JobFailure {
    None,             // it succeeded
    InputOpen,        // the input cannot be opened as an ordinary file
    OutputOpen,       // the output cannot be opened
    OutputIsInput,    // the open output proved to be the open input
    OutputIsTerminal, // the open output proved to be a terminal
    OutputBusy,       // another job holds the output's lock
    BadFormat,        // the input's size is no whole number of elements
    Shape,            // its elements are no whole number of rows
    NoMemory,         // memory for the table or the sort could not be had
    ReadFailed,       // the input could not be read whole, or changed meanwhile
    WriteFailed,      // the output could not be written
    Stopped,          // the observer asked the job to stop
};

struct JobOutcome {
    JobFailure failure = JobFailure::None;
    // The operating system's error number (errno, or on Windows its error
    // mapped to one) when the failure came with one; else 0.
    int system_error = 0;
    bool ok() const { return failure == JobFailure::None; }
};

inline JobOutcome job_succeeded() {
    return JobOutcome{};
}
inline JobOutcome job_failed(JobFailure failure, int system_error = 0) {
    return JobOutcome{failure, system_error};
}

// The phases of a job: reading the input, distributing its rows by ranges of
// keys (out of core), sorting, writing the output. Out of core the sort
// writes the output as it goes, and has no phase of writing of its own; nor
// has a sort in memory whose rows are written as they become final, whose
// share is then that of the table written.
enum class JobPhase { Read, Distribute, Sort, Write };

// Hears a job. Every member may be null. `advance`, `final_rows` and `stop`
// are called from the job's threads, possibly at once; `phase` and
// `rows_known` from the thread that runs the job.
struct JobObserver {
    void* context = nullptr;
    // A phase begins, with its total work in bytes (0 when it cannot be
    // known beforehand).
    void (*phase)(void* context, JobPhase phase, std::int64_t total) = nullptr;
    // `bytes` more of the current phase are done.
    void (*advance)(void* context, std::int64_t bytes) = nullptr;
    // The row count, once the input's size has told it; before any failure
    // past that point.
    void (*rows_known)(void* context, std::int64_t rows) = nullptr;
    // Rows lo..hi-1 of the result hold their final bytes, in memory (while
    // the sort still works on later rows) or, out of core, in the output or
    // the work file that stands in for it; each row is told once at most.
    void (*final_rows)(void* context, std::int64_t lo, std::int64_t hi) = nullptr;
    // Whether the job should stop at its next safe point: it then ends with
    // JobFailure::Stopped and leaves what an interrupt would leave. Once it
    // has answered true it should keep answering true.
    bool (*stop)(void* context) = nullptr;
};

inline void tell_phase(const JobObserver* observer, JobPhase phase, std::int64_t total) {
    if (observer != nullptr && observer->phase != nullptr)
        observer->phase(observer->context, phase, total);
}
inline void tell_advance(const JobObserver* observer, std::int64_t bytes) {
    if (observer != nullptr && observer->advance != nullptr)
        observer->advance(observer->context, bytes);
}
inline void tell_rows_known(const JobObserver* observer, std::int64_t rows) {
    if (observer != nullptr && observer->rows_known != nullptr)
        observer->rows_known(observer->context, rows);
}
inline void tell_final_rows(const JobObserver* observer, std::int64_t lo, std::int64_t hi) {
    if (observer != nullptr && observer->final_rows != nullptr && lo < hi)
        observer->final_rows(observer->context, lo, hi);
}
inline bool asked_to_stop(const JobObserver* observer) {
    return observer != nullptr && observer->stop != nullptr && observer->stop(observer->context);
}

} // namespace zav_sort
