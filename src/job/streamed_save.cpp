// The streamed save: a writer thread that writes the table in order while the
// sort still works, as the sort tells it rows whose place is final.
#include "job/table_file.h"
#include "job/table_writing.h"

#include "platform/file_access.h"
#include "platform/memory_advice.h"
#include "platform/parallel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace zav_sort {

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
