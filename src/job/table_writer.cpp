// Writing table files: the output opened and checked, then written in blocks,
// the rows as they are, in a given order, or from a work file.
#include "job/table_file.h"
#include "job/table_writing.h"

#include "engine/read_pause.h"
#include "platform/file_access.h"
#include "platform/memory_advice.h"
#include "platform/parallel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>

namespace zav_sort {

// Opens the output as open_output does.
JobOutcome open_plain_output(const char* path, OutputFile& output) {
    clear_system_error();
    const int opened = open_output(path, output);
    if (opened == 0)
        return job_succeeded();
    if (opened == output_held_elsewhere)
        return job_failed(JobFailure::OutputBusy);
    return job_failed(JobFailure::OutputOpen, last_system_error());
}

JobOutcome open_table_output(const char* path, const InputFile& input, OutputFile& output) {
    pause_at(path, "open");
    if (const JobOutcome opened = open_plain_output(path, output); !opened.ok())
        return opened;
    // The names were told apart before, but a link made since then leads
    // the output to the input; the open files tell for sure.
    if (same_open_file(output.file, input.file)) {
        close_output(output);
        return job_failed(JobFailure::OutputIsInput);
    }
    if (is_terminal(output.file)) {
        close_output(output);
        return job_failed(JobFailure::OutputIsTerminal);
    }
    return job_succeeded();
}

// Closes the output and tells a write failure, including one that only
// shows when the buffered bytes go out at the close (a full disk); `so_far`
// is how the writing went until now. After a failure, or a stop, the space
// reserved beyond the bytes written is given back.
JobOutcome finish_output(OutputFile& output, JobOutcome so_far) {
    clear_system_error();
    if (std::fflush(output.file) != 0 && so_far.ok())
        so_far = job_failed(JobFailure::WriteFailed, last_system_error());
    if (!so_far.ok())
        release_output_space(output.file);
    if (close_output(output) != 0 && so_far.ok())
        so_far = job_failed(JobFailure::WriteFailed, last_system_error());
    return so_far;
}

JobOutcome begin_writing(OutputFile& output, std::int64_t total, const JobObserver* observer,
                         JobPhase phase) {
    tell_phase(observer, phase, total);
    clear_system_error();
    if (start_output(output, total) != 0)
        return finish_output(output, job_failed(JobFailure::WriteFailed, last_system_error()));
    return job_succeeded();
}

// Writes `length` bytes in blocks of write_block, each under the output's
// lock, asking the observer before each block whether to stop. Nothing
// further is written after a block that could not be written whole, or
// after a stop.
JobOutcome write_blocks(OutputFile& output, const unsigned char* data, std::int64_t length,
                        const JobObserver* observer) {
    for (std::int64_t done = 0; done < length;) {
        if (asked_to_stop(observer))
            return job_failed(JobFailure::Stopped);
        const std::size_t block = static_cast<std::size_t>(std::min(write_block, length - done));
        {
            std::lock_guard<std::timed_mutex> hold(output_lock());
            clear_system_error();
            if (std::fwrite(data + done, 1, block, output.file) != block)
                return job_failed(JobFailure::WriteFailed, last_system_error());
        }
        done += static_cast<std::int64_t>(block);
        tell_advance(observer, static_cast<std::int64_t>(block));
        pause_at(output.name, "written");
    }
    return job_succeeded();
}

JobOutcome save_table(OutputFile& output, const ValueTable& table, const JobObserver* observer) {
    const std::int64_t total = table.count * element_width(table.kind);
    if (const JobOutcome begun = begin_writing(output, total, observer); !begun.ok())
        return begun;
    return finish_output(output, write_blocks(output, table.data.get(), total, observer));
}

// The outcome of a save by name, as 0 or -1, and in `outcome` when given.
int status_of(const JobOutcome& done, JobOutcome* outcome) {
    if (outcome != nullptr)
        *outcome = done;
    return done.ok() ? 0 : -1;
}

int save_table(const char* path, const ValueTable& table, JobOutcome* outcome) {
    OutputFile output;
    JobOutcome done = open_plain_output(path, output);
    if (done.ok())
        done = save_table(output, table);
    return status_of(done, outcome);
}

// The work file is read in pieces of a few blocks, each then written block by
// block; the file was written just before, so the reads mostly come from the
// system's file cache.
JobOutcome save_work_file(const OutputFile& work, std::int64_t bytes, OutputFile& output,
                          const JobObserver* observer) {
    const std::int64_t piece = std::max<std::int64_t>(1, std::min(4 * write_block, bytes));
    std::unique_ptr<unsigned char[]> buffer(
        new (std::nothrow) unsigned char[static_cast<std::size_t>(piece)]);
    if (buffer == nullptr)
        return job_failed(JobFailure::NoMemory, ENOMEM);
    if (const JobOutcome begun = begin_writing(output, bytes, observer); !begun.ok())
        return begun;
    JobOutcome written;
    for (std::int64_t done = 0; written.ok() && done < bytes;) {
        const std::int64_t length = std::min(piece, bytes - done);
        clear_system_error();
        // A failed read of the work file fails the writing.
        written = read_file_at(work.file, done, buffer.get(), static_cast<std::size_t>(length)) == 0
                      ? write_blocks(output, buffer.get(), length, observer)
                      : job_failed(JobFailure::WriteFailed, last_system_error());
        done += length;
    }
    return finish_output(output, written);
}

// Copies bytes [from, to) of the ordered table into `target`.
static void gather_rows(unsigned char* target, const ValueTable& table, std::int64_t row_bytes,
                        const RowOrder& order, std::int64_t from, std::int64_t to) {
    for (std::int64_t at = from; at < to;) {
        const std::int64_t k = at / row_bytes;
        const std::int64_t offset = at - k * row_bytes;
        const std::int64_t piece = std::min(row_bytes - offset, to - at);
        const unsigned char* row =
            table.data.get() +
            static_cast<std::size_t>(order.entries[k].row) * static_cast<std::size_t>(row_bytes);
        std::memcpy(target + (at - from), row + offset, static_cast<std::size_t>(piece));
        at += piece;
    }
}

// The ordered writer's pipeline. The output is cut into groups of a few
// blocks, each cut into slices; the threads of one team take the slices in
// order and gather them into a ring of group buffers, and a complete group is
// written, after all groups before it, by the thread that completed it (or by
// the one already writing), outside the lock. So one group is written while
// the next is gathered, and the bytes still go out in order: a failed write
// stops the pipeline, with the groups before it written and none after.
namespace {

// The shape of the pipeline: the sizes of the output and of its pieces.
struct GroupPlan {
    std::int64_t total;       // bytes of the output
    std::int64_t group_bytes; // of every group but the last
    std::int64_t groups;
    std::int64_t slices; // of a group
    std::int64_t slots;  // group buffers in the ring
};

struct OrderedWriter {
    OutputFile& output;
    const ValueTable& table;
    std::int64_t row_bytes;
    const RowOrder& order;
    GroupPlan plan;
    unsigned char* ring; // plan.slots * plan.group_bytes
    std::int64_t* done;  // slices gathered, per slot (under `mutex`)
    const JobObserver* observer;
    std::int64_t written; // groups written (under `mutex`)
    bool writing;         // a thread is writing (under `mutex`)
    bool failed;          // a write failed or was stopped (under `mutex`)
    JobOutcome outcome;   // how the writing went (under `mutex`)
    std::atomic<std::int64_t> next_slice;
    std::mutex mutex;
    std::condition_variable slot_freed;

    OrderedWriter(OutputFile& output_, const ValueTable& table_, std::int64_t row_bytes_,
                  const RowOrder& order_, const GroupPlan& plan_, unsigned char* ring_,
                  std::int64_t* done_, const JobObserver* observer_)
        : output(output_), table(table_), row_bytes(row_bytes_), order(order_), plan(plan_),
          ring(ring_), done(done_), observer(observer_), written(0), writing(false), failed(false),
          next_slice(0) {}

    std::int64_t group_length(std::int64_t g) const {
        return std::min(plan.group_bytes, plan.total - g * plan.group_bytes);
    }

    // Writes the complete groups in order, the lock held on entry and exit.
    void write_ready(std::unique_lock<std::mutex>& lock) {
        writing = true;
        while (!failed && written < plan.groups && done[written % plan.slots] == plan.slices) {
            const std::int64_t g = written;
            lock.unlock();
            const JobOutcome wrote = write_blocks(
                output, ring + (g % plan.slots) * plan.group_bytes, group_length(g), observer);
            lock.lock();
            done[g % plan.slots] = 0;
            written = g + 1;
            failed = !wrote.ok();
            outcome = wrote;
            slot_freed.notify_all();
        }
        writing = false;
    }

    void work() {
        for (;;) {
            const std::int64_t task = next_slice.fetch_add(1);
            const std::int64_t g = task / plan.slices;
            if (g >= plan.groups)
                return;
            {
                std::unique_lock<std::mutex> lock(mutex);
                slot_freed.wait(lock, [&] { return failed || written > g - plan.slots; });
                if (failed)
                    return;
            }
            const std::int64_t length = group_length(g);
            const std::int64_t s = task % plan.slices;
            const std::int64_t from = length * s / plan.slices;
            const std::int64_t to = length * (s + 1) / plan.slices;
            gather_rows(ring + (g % plan.slots) * plan.group_bytes + from, table, row_bytes, order,
                        g * plan.group_bytes + from, g * plan.group_bytes + to);
            std::unique_lock<std::mutex> lock(mutex);
            if (++done[g % plan.slots] == plan.slices && !writing)
                write_ready(lock);
        }
    }
};

} // namespace

JobOutcome save_table_in_order(OutputFile& output, const ValueTable& table, std::int64_t nsl,
                               const RowOrder& order, int threads, const JobObserver* observer) {
    // The gathering reads the table in random order, so it profits from
    // threads; the ring of groups stays small.
    const std::int64_t row_bytes = nsl * element_width(table.kind);
    const std::int64_t total = order.rows * row_bytes;
    const std::int64_t slots = threads > 1 ? 2 : 1;
    const std::int64_t group_bytes =
        std::max<std::int64_t>(1, std::min((threads > 1 ? 2 : 1) * write_block, total));
    std::unique_ptr<unsigned char[]> ring(
        new (std::nothrow) unsigned char[static_cast<std::size_t>(slots * group_bytes)]);
    std::unique_ptr<std::int64_t[]> done(new (std::nothrow) std::int64_t[slots]());
    if (ring == nullptr || done == nullptr)
        return job_failed(JobFailure::NoMemory, ENOMEM);
    if (const JobOutcome begun = begin_writing(output, total, observer); !begun.ok())
        return begun;

    const GroupPlan plan{total, group_bytes, (total + group_bytes - 1) / group_bytes,
                         threads > 1 ? std::min<std::int64_t>(threads, 8) : 1, slots};
    OrderedWriter writer(output, table, row_bytes, order, plan, ring.get(), done.get(), observer);
    auto work = [&writer] { writer.work(); };
    run_on_threads(static_cast<int>(std::min(plan.slices, plan.groups * plan.slices)), work);
    return finish_output(output, writer.outcome);
}

int save_table_in_order(const char* path, const ValueTable& table, std::int64_t nsl,
                        const RowOrder& order, int threads, JobOutcome* outcome) {
    OutputFile output;
    JobOutcome done = open_plain_output(path, output);
    if (done.ok())
        done = save_table_in_order(output, table, nsl, order, threads);
    return status_of(done, outcome);
}

} // namespace zav_sort
