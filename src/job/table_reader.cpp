// Reading table files: the input opened, its size checked, its bytes read
// whole, on several threads for large files, and checked unchanged after.
#include "job/table_file.h"

#include "engine/read_pause.h"
#include "platform/file_access.h"
#include "platform/memory_advice.h"
#include "platform/parallel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <system_error>

namespace zav_sort {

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

} // namespace zav_sort
