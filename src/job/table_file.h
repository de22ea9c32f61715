// Reading and writing ZAV table files: the bare bytes of the elements, with no
// header. Nothing is printed: every operation tells its outcome (job_outcome.h),
// and its phases and progress to the observer given, which it also asks
// whether to stop.
#pragma once

#include "engine/job_outcome.h"
#include "engine/sort/final_rows.h"
#include "engine/value_table.h"
#include "platform/file_access.h"

#include <cstdint>
#include <cstdio>
#include <memory>

namespace zav_sort {

// The input of a job, open from before its output is opened until the end.
struct InputFile {
    std::FILE* file = nullptr;
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();
};

// Opens an existing ordinary file as the input: success or InputOpen.
JobOutcome open_table_input(const char* path, InputFile& input);

// Opens the job's output before its input is read (see OutputFile: nothing in
// it changes until the writing starts), locked for this job alone (see
// open_output), and makes sure that it is neither the open input, whatever
// name led to it, nor a terminal. Success, or OutputOpen, OutputIsInput,
// OutputIsTerminal (the output closed again), or OutputBusy when another job
// holds the output, which is left as that job has it.
JobOutcome open_table_output(const char* path, const InputFile& input, OutputFile& output);

// The elements in a file of `size` bytes (-1: not known) into `count`:
// success, or BadFormat when they are no whole number.
JobOutcome table_count_of(std::int64_t size, ElementKind kind, std::int64_t& count);

// Whether the open input holds no byte past its first `size`: a file that
// holds more than its size says (one of /proc, whose size is 0) would
// otherwise be cut short silently. Leaves the input at its start.
bool input_ends_at(std::FILE* input, std::int64_t size);

// Reads the whole open file `path` into a new buffer owned by `table`; with
// threads > 1 large files are read in pieces by that many threads. A file
// whose size or times differ after the read from before it, or that holds
// more bytes than its size said, fails as a short read does. The outcome:
// success, BadFormat, NoMemory, ReadFailed or Stopped (the observer asked
// between two pieces); on failure `table` is left untouched.
JobOutcome load_table(const InputFile& input, const char* path, ElementKind kind, ValueTable& table,
                      int threads = 1, const JobObserver* observer = nullptr);

// The same for the file `path`, opened and closed here. Returns the number
// of bytes read (0 or more) or -1; the outcome goes to `outcome` when given.
std::int64_t load_table(const char* path, ElementKind kind, ValueTable& table, int threads = 1,
                        JobOutcome* outcome = nullptr);

// Writes all elements of `table` to the open output, cutting it to length 0
// first, and closes it: success, WriteFailed, or Stopped (asked before a
// block), which leaves the output as a failed write does: the blocks
// written so far.
JobOutcome save_table(OutputFile& output, const ValueTable& table,
                      const JobObserver* observer = nullptr);

// The same for the file `path`, created or truncated. Returns 0 or -1, the
// outcome in `outcome` when given.
int save_table(const char* path, const ValueTable& table, JobOutcome* outcome = nullptr);

// Writes the rows of `table` (nsl elements each) in the order `order`
// describes, gathering them on up to `threads` threads, with the outcomes of
// save_table and NoMemory.
JobOutcome save_table_in_order(OutputFile& output, const ValueTable& table, std::int64_t nsl,
                               const RowOrder& order, int threads = 1,
                               const JobObserver* observer = nullptr);
int save_table_in_order(const char* path, const ValueTable& table, std::int64_t nsl,
                        const RowOrder& order, int threads = 1, JobOutcome* outcome = nullptr);

// Writes the first `bytes` bytes of `work`, the work file that a sort out of
// core used in place of the output, to the open output in their order, with
// the writing, outcomes and stops of save_table, and closes the output once
// the writing has started. A read of the work file that fails stops the
// writing as a failed write does (WriteFailed).
JobOutcome save_work_file(const OutputFile& work, std::int64_t bytes, OutputFile& output,
                          const JobObserver* observer = nullptr);

// Saving a table while it is still sorted in place: the writing starts first,
// and a thread of its own writes the table from its start, block by block and
// in order, as the sort tells it rows whose place is final; the rest goes out
// once the sort is done. What reaches the file, and what a failed write
// leaves in it, are as with save_table.
struct StreamedSave;
struct StreamedSaveStop {
    void operator()(StreamedSave* save) const; // stops writing, closes the file
};
using StreamedSaveHandle = std::unique_ptr<StreamedSave, StreamedSaveStop>;

// Starts the writing of `table` to the open output (which must outlive the
// save) and the writing thread (without one, everything is written at the
// finish); or opens `path` for it. Null on failure, which goes to `outcome`.
// The observer is told the phase of the sort (the bytes written are its
// progress) and the rows the sort tells final, and asked before each
// block whether to stop.
StreamedSaveHandle start_streamed_save(OutputFile& output, const ValueTable& table,
                                       std::int64_t nsl, JobOutcome& outcome,
                                       const JobObserver* observer = nullptr);
StreamedSaveHandle start_streamed_save(const char* path, const ValueTable& table, std::int64_t nsl,
                                       JobOutcome* outcome = nullptr);

// Where the sort tells the rows that are final. The writer needs a core of
// its own (sharing one halves its rate), so the sort is asked to keep only
// `threads_beside` threads busy (ThreadPlan::beside_writer in job_plan.h;
// 0 for all it has).
FinalRows final_rows_of(StreamedSave& save, int threads_beside = 0);

// The whole table is final: writes the rest and closes the file. Returns 0 or
// -1, the outcome (that of save_table) in `outcome` when given.
int finish_streamed_save(StreamedSaveHandle save, JobOutcome* outcome = nullptr);

} // namespace zav_sort
