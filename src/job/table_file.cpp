#include "job/table_file.h"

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
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace zav_sort {

namespace {

// Writes go out in blocks of this size: large enough that the per-request cost
// vanishes, small enough that a failing medium is noticed close to the fault.
constexpr std::int64_t write_block = 1 << 20;

} // namespace

// Reads `size` bytes from the start of the open file into `buffer`. With
// several threads the file is read in pieces at their offsets, all through the
// one open file (so every piece comes from the same file even if its name is
// replaced meanwhile): the copies and the mapping of the new buffer's pages
// then happen in parallel. Pieces start on whole pages of the buffer, where
// the system's copy runs at full speed. Each piece is read in steps, told to
// the observer, which is asked before each step whether to stop; what could
// not be read so is read through the stream afterwards. Returns 0, -1, or 1
// when the observer stopped it.
static int read_whole(std::FILE* input, unsigned char* buffer, std::int64_t size, int threads,
                      const JobObserver* observer) {
    constexpr std::int64_t smallest_piece = 8 << 20;
    constexpr std::int64_t step = 16 << 20;
    constexpr std::int64_t page = 4096;
    // The copies are bound by the memory, which a few threads fill: 128 MB
    // took about 8.5 ms on 8 threads and 13 ms on 15.
    constexpr int most_readers = 8;
    threads = std::min(threads, most_readers);
    const std::int64_t pieces =
        threads > 1 ? std::clamp<std::int64_t>(size / smallest_piece, 1, threads) : 1;
    auto piece_start = [&](std::int64_t k) {
        return k == pieces ? size : size / page * k / pieces * page;
    };
    // Bytes of each piece read at its offset, from its start.
    std::unique_ptr<std::int64_t[]> reached(new (std::nothrow)
                                                std::int64_t[static_cast<std::size_t>(pieces)]());
    std::atomic<bool> stopped{false};
    if (pieces > 1 && reached != nullptr) {
        for_each_task(threads, pieces, [&](std::int64_t k) {
            const std::int64_t length = piece_start(k + 1) - piece_start(k);
            while (reached[k] < length) {
                if (stopped.load(std::memory_order_relaxed) || asked_to_stop(observer)) {
                    stopped = true;
                    return;
                }
                const std::int64_t at = piece_start(k) + reached[k];
                const std::int64_t bytes = std::min(step, length - reached[k]);
                if (read_file_at(input, at, buffer + at, static_cast<std::size_t>(bytes)) != 0)
                    return;
                reached[k] += bytes;
                tell_advance(observer, bytes);
            }
        });
    }
    if (stopped)
        return 1;
    for (std::int64_t k = 0; k < pieces; ++k) {
        std::int64_t at = piece_start(k) + (pieces > 1 && reached != nullptr ? reached[k] : 0);
        if (at < piece_start(k + 1) && seek_file(input, at) != 0)
            return -1;
        for (; at < piece_start(k + 1);) {
            if (asked_to_stop(observer))
                return 1;
            const std::size_t bytes =
                static_cast<std::size_t>(std::min(step, piece_start(k + 1) - at));
            if (std::fread(buffer + at, 1, bytes, input) != bytes)
                return -1;
            at += static_cast<std::int64_t>(bytes);
            tell_advance(observer, static_cast<std::int64_t>(bytes));
        }
    }
    return 0;
}

bool input_ends_at(std::FILE* input, std::int64_t size) {
    const bool ends = seek_file(input, size) == 0 && std::fgetc(input) == EOF;
    return seek_file(input, 0) == 0 && ends;
}

// Reads the whole file as read_whole does and makes sure that it stayed as it
// was: a file rewritten in place while it is read gives bytes that are
// neither its old nor its new contents. So the open file's stamps before and
// after the read must agree, and with the size measured before, and nothing
// may follow those bytes.
static JobOutcome read_unchanged(std::FILE* input, const char* path, unsigned char* buffer,
                                 std::int64_t size, int threads, const JobObserver* observer) {
    clear_system_error();
    FileStamp before;
    if (stamp_file(input, before) != 0 || before.size != size)
        return job_failed(JobFailure::ReadFailed, last_system_error());
    if (const int read = read_whole(input, buffer, size, threads, observer); read != 0)
        return read > 0 ? job_failed(JobFailure::Stopped)
                        : job_failed(JobFailure::ReadFailed, last_system_error());
    if (!input_ends_at(input, size))
        return job_failed(JobFailure::ReadFailed, last_system_error());
    pause_at(path, "read");
    FileStamp after;
    if (stamp_file(input, after) != 0 || !same_stamp(before, after))
        return job_failed(JobFailure::ReadFailed, last_system_error());
    return job_succeeded();
}

InputFile::~InputFile() {
    if (file != nullptr)
        std::fclose(file);
}

JobOutcome open_table_input(const char* path, InputFile& input) {
    clear_system_error();
    input.file = open_input_file(path);
    if (input.file == nullptr)
        return job_failed(JobFailure::InputOpen, last_system_error());
    return job_succeeded();
}

// Opens the output as open_output does.
static JobOutcome open_plain_output(const char* path, OutputFile& output) {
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

JobOutcome table_count_of(std::int64_t size, ElementKind kind, std::int64_t& count) {
    const std::int64_t width = element_width(kind);
    count = size / width;
    if (size < 0 || count * width != size)
        return job_failed(JobFailure::BadFormat);
    return job_succeeded();
}

JobOutcome load_table(const InputFile& input, const char* path, ElementKind kind, ValueTable& table,
                      int threads, const JobObserver* observer) {
    const std::int64_t size = measure_file(input.file);
    std::int64_t count = 0;
    if (const JobOutcome counted = table_count_of(size, kind, count); !counted.ok())
        return counted;

    if (static_cast<std::uint64_t>(size) > std::numeric_limits<std::size_t>::max())
        return job_failed(JobFailure::NoMemory);
    TableBytes buffer = allocate_table_bytes(static_cast<std::size_t>(size));
    if (buffer == nullptr)
        return job_failed(JobFailure::NoMemory, ENOMEM);

    advise_huge_pages(buffer.get(), static_cast<std::size_t>(size));
    tell_phase(observer, JobPhase::Read, size);
    if (const JobOutcome read =
            read_unchanged(input.file, path, buffer.get(), size, threads, observer);
        !read.ok())
        return read;

    table.data = std::move(buffer);
    table.count = count;
    table.kind = kind;
    return job_succeeded();
}

std::int64_t load_table(const char* path, ElementKind kind, ValueTable& table, int threads,
                        JobOutcome* outcome) {
    InputFile input;
    JobOutcome done = open_table_input(path, input);
    if (done.ok())
        done = load_table(input, path, kind, table, threads);
    if (outcome != nullptr)
        *outcome = done;
    return done.ok() ? table.count * element_width(kind) : -1;
}

// Closes the output and tells a write failure, including one that only
// shows when the buffered bytes go out at the close (a full disk); `so_far`
// is how the writing went until now. After a failure, or a stop, the space
// reserved beyond the bytes written is given back.
static JobOutcome finish_output(OutputFile& output, JobOutcome so_far) {
    clear_system_error();
    if (std::fflush(output.file) != 0 && so_far.ok())
        so_far = job_failed(JobFailure::WriteFailed, last_system_error());
    if (!so_far.ok())
        release_output_space(output.file);
    if (close_output(output) != 0 && so_far.ok())
        so_far = job_failed(JobFailure::WriteFailed, last_system_error());
    return so_far;
}

// Tells the phase whose bytes the writing counts, cuts the output to length
// 0 and reserves its `total` bytes; closes it after a failure.
static JobOutcome begin_writing(OutputFile& output, std::int64_t total, const JobObserver* observer,
                                JobPhase phase = JobPhase::Write) {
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
static JobOutcome write_blocks(OutputFile& output, const unsigned char* data, std::int64_t length,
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
static int status_of(const JobOutcome& done, JobOutcome* outcome) {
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

// The streamed save. Each block of write_block bytes counts the bytes of its
// rows that the sort has told final; the writer waits, under the lock, until
// its next block is complete or the whole table is final. A count only grows
// by release adds, so the writer's acquire load that sees a block complete
// also sees every row the sort moved into it.
struct StreamedSave {
    OutputFile* output;
    std::unique_ptr<OutputFile> owned_output; // the output, when the save opened it
    const JobObserver* observer;
    const unsigned char* data;
    std::int64_t row_bytes;
    std::int64_t total;
    std::int64_t blocks;
    std::unique_ptr<std::atomic<std::int64_t>[]> final_bytes; // of each block
    std::mutex mutex;
    std::condition_variable ready;
    bool all_final = false; // under `mutex`
    bool stop = false;      // under `mutex`
    JobOutcome outcome;     // the writer's, read after it has ended
    std::thread writer;

    std::int64_t block_length(std::int64_t k) const {
        return std::min(write_block, total - k * write_block);
    }

    void mark(std::int64_t lo, std::int64_t hi) {
        tell_final_rows(observer, lo, hi);
        const std::int64_t from = lo * row_bytes;
        const std::int64_t to = hi * row_bytes;
        for (std::int64_t k = from / write_block; k * write_block < to; ++k) {
            const std::int64_t part =
                std::min(to, (k + 1) * write_block) - std::max(from, k * write_block);
            if (final_bytes[k].fetch_add(part, std::memory_order_acq_rel) + part ==
                block_length(k)) {
                std::lock_guard<std::mutex> hold(mutex);
                ready.notify_one();
            }
        }
    }

    static void mark_rows(void* context, std::int64_t lo, std::int64_t hi) {
        static_cast<StreamedSave*>(context)->mark(lo, hi);
    }

    void write_in_order() {
        for (std::int64_t k = 0; k < blocks; ++k) {
            {
                std::unique_lock<std::mutex> hold(mutex);
                ready.wait(hold, [&] {
                    return stop || all_final ||
                           final_bytes[k].load(std::memory_order_acquire) == block_length(k);
                });
                if (stop)
                    return;
            }
            outcome = write_blocks(*output, data + k * write_block, block_length(k), observer);
            if (!outcome.ok())
                return;
        }
    }

    // Ends the writer after `all_final` or `stop` was set.
    void end_writer() {
        {
            std::lock_guard<std::mutex> hold(mutex);
            ready.notify_all();
        }
        if (writer.joinable())
            writer.join();
    }
};

void StreamedSaveStop::operator()(StreamedSave* save) const {
    {
        std::lock_guard<std::mutex> hold(save->mutex);
        save->stop = true;
    }
    save->end_writer();
    release_output_space(save->output->file);
    close_output(*save->output);
    delete save;
}

StreamedSaveHandle start_streamed_save(OutputFile& output, const ValueTable& table,
                                       std::int64_t nsl, JobOutcome& outcome,
                                       const JobObserver* observer) {
    const std::int64_t row_bytes = nsl * element_width(table.kind);
    const std::int64_t total = table.count * element_width(table.kind);
    const std::int64_t blocks = (total + write_block - 1) / write_block;
    std::unique_ptr<StreamedSave> save(new (std::nothrow) StreamedSave{});
    std::unique_ptr<std::atomic<std::int64_t>[]> counts(
        new (std::nothrow) std::atomic<std::int64_t>[static_cast<std::size_t>(blocks)]());
    if (save == nullptr || counts == nullptr) {
        outcome = job_failed(JobFailure::NoMemory, ENOMEM);
        return nullptr;
    }
    // The rows are written while the sort still runs: only final rows are
    // written, so the bytes written tell how far the sort has come, and the
    // phase is the sort's.
    outcome = begin_writing(output, total, observer, JobPhase::Sort);
    if (!outcome.ok())
        return nullptr;
    save->output = &output;
    save->observer = observer;
    save->data = table.data.get();
    save->row_bytes = row_bytes;
    save->total = total;
    save->blocks = blocks;
    save->final_bytes = std::move(counts);
    StreamedSave* s = save.get();
    try {
        save->writer = std::thread([s] { s->write_in_order(); });
    } catch (const std::system_error&) {
        // No thread: everything is written at the finish.
    } catch (const std::bad_alloc&) {
    }
    return StreamedSaveHandle(save.release());
}

StreamedSaveHandle start_streamed_save(const char* path, const ValueTable& table, std::int64_t nsl,
                                       JobOutcome* outcome) {
    JobOutcome done;
    std::unique_ptr<OutputFile> output(new (std::nothrow) OutputFile);
    if (output == nullptr) {
        status_of(job_failed(JobFailure::NoMemory, ENOMEM), outcome);
        return nullptr;
    }
    done = open_plain_output(path, *output);
    if (!done.ok()) {
        status_of(done, outcome);
        return nullptr;
    }
    StreamedSaveHandle save = start_streamed_save(*output, table, nsl, done);
    status_of(done, outcome);
    if (save != nullptr)
        save->owned_output = std::move(output);
    return save;
}

FinalRows final_rows_of(StreamedSave& save, int threads_beside) {
    return FinalRows{&save, &StreamedSave::mark_rows, threads_beside};
}

int finish_streamed_save(StreamedSaveHandle save, JobOutcome* outcome) {
    StreamedSave& s = *save;
    const bool threaded = s.writer.joinable();
    {
        std::lock_guard<std::mutex> hold(s.mutex);
        s.all_final = true;
    }
    s.end_writer();
    if (!threaded)
        s.write_in_order();
    OutputFile* output = s.output;
    std::unique_ptr<OutputFile> owned = std::move(s.owned_output);
    const JobOutcome wrote = s.outcome;
    delete save.release();
    return status_of(finish_output(*output, wrote), outcome);
}

} // namespace zav_sort
