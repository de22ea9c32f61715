// The writer's steps that the plain save (table_writer.cpp) and the streamed
// save (streamed_save.cpp) share: the output opened, its writing begun, the
// bytes written in blocks, the output closed, the outcome told.
#pragma once

#include "engine/job_outcome.h"
#include "platform/file_access.h"

#include <cstdint>

namespace zav_sort {

// Writes go out in blocks of this size: large enough that the per-request cost
// vanishes, small enough that a failing medium is noticed close to the fault.
constexpr std::int64_t write_block = 1 << 20;

// Opens the file `path` as an output, as open_output does: success,
// OutputBusy when another job holds it, or OutputOpen.
JobOutcome open_plain_output(const char* path, OutputFile& output);

// Tells the phase whose bytes the writing counts, cuts the output to length
// 0 and reserves its `total` bytes; closes it after a failure.
JobOutcome begin_writing(OutputFile& output, std::int64_t total, const JobObserver* observer,
                         JobPhase phase = JobPhase::Write);

// Writes `length` bytes in blocks of write_block, each under the output's
// lock, asking the observer before each block whether to stop. Nothing
// further is written after a block that could not be written whole, or
// after a stop.
JobOutcome write_blocks(OutputFile& output, const unsigned char* data, std::int64_t length,
                        const JobObserver* observer);

// Closes the output and tells a write failure, including one that only
// shows when the buffered bytes go out at the close (a full disk); `so_far`
// is how the writing went until now. After a failure, or a stop, the space
// reserved beyond the bytes written is given back.
JobOutcome finish_output(OutputFile& output, JobOutcome so_far);

// 0 on success, else -1; the outcome goes to `outcome` when given.
int status_of(const JobOutcome& done, JobOutcome* outcome);

} // namespace zav_sort
