// The work on one part of a table from one file to another (part_files.h).
//
// Why the bytes are those of the procedure:
//
//   1. A step of a part lo..hi reads the part's rows from the source, which
//      it never writes, through two windows of rows in memory, one at each
//      end of the part; the left window only ever moves up and the right one
//      down, as the scans do, and the two never hold a row both. A row read
//      into a window comes from where its bytes are now: from the target
//      when a window already wrote it there (the rows from lo up to where
//      the left windows wrote, and from where the right ones wrote up to
//      hi), else from the source, which still holds it as it was. So the
//      scans see every key and every exchange as they would on the part in
//      memory, and make the plain step's exchanges (sort/partition.h: the
//      same scans a block at a time, with the pivot taken from the middle
//      row before any exchange).
//   2. When a window moves, it writes its rows to the target and keeps the
//      last rows it held (1024, more than the block of stops the scans
//      list and then exchange): every stop of the block being worked is in
//      a window while it is exchanged (a window holds at least four times
//      that many rows, and beyond that at most half the budget and a few
//      MiB: its size moves only the places where it reads and writes, never
//      what it writes). Rows that a window passes over
//      without reading them hold no stop and so stay as they are; they are
//      copied to the target as they are, and so are the rows between the
//      windows once the scans have met. So the target holds every row of
//      lo..hi with the step's bytes, and no row outside lo..hi is written.
//   3. The result of the procedure on a part depends only on the part's
//      rows (out_of_core_sort.cpp, 1), so a part sorted in memory by the
//      fast sort, read from the source and written at its place in the
//      target, has the procedure's bytes; and rows that a step left between
//      its two parts are final, and are copied as they are.
//   4. Each piece of work reads only the source and writes only its own
//      rows of the target: run again, it reads the same rows and writes the
//      same bytes, and two runs side by side write the same bytes to the same
//      places. A failed read or write fills the windows' misses with the
//      pivot's row, so that the scans stop at once; the work then ends with
//      the failure, and what it wrote is written again by the next run.
//   5. A step of a large part may be shared out among pieces as the team
//      step in memory shares it (sort/parallel_partition.h, and
//      team_step.cpp, 1): the stops counted in the blocks of StopCounts, the
//      last of the exchanges that surely happen before the scans meet made
//      with the plain step between it by one piece, and the other
//      exchanges shared out by rank, each share through a window on each of
//      its two regions of rows (its left stops up to the next share's first
//      one, and its right stops down to the next share's). Every piece
//      finds the stops it starts and ends at in the source, where no stop
//      has moved, exactly as the threads find theirs before any of them
//      exchanges; the regions of the shares, the rows between the last pair
//      and the rows before the first stops (copied as they are) cover the
//      part once, so every row of the part is written by exactly one piece,
//      with the bytes the team step leaves, which are the serial step's.
//   6. A table whose keys are all distinct (no two equal under the sort's
//      order: the recoded keys of sort/key_codec.h, where -0.0 equals 0.0
//      and every NaN every other) has one sorted order, and the procedure
//      gives it, as every correct sort does (fast_sort.cpp, 6); the pieces
//      of its distribution give it too, by any sort of each range.
//   7. Splitters are keys of a sample of rows spread over the table; two
//      equal keys there are two equal keys of the table, which then takes
//      the procedure's steps. A key's range is the number of splitters at or
//      below it, so every key of a range is before every key of the next,
//      and equal keys share a range. A chunk's grouping writes its own rows
//      of the target, range after range, and its counts say where each
//      group lies; so the groups of range b in all the chunks hold exactly
//      the table's rows of range b, and their sum gives each range its
//      place in the sorted table: after all the rows of the ranges before.
//   8. A range's sort gathers its groups, sorts them (the radix sort in
//      memory, or the tool's job out of core) and checks each key to be
//      before the next: a range that passes holds distinct keys in their one
//      order, which are those rows of the sorted table; one that fails
//      holds two equal keys, and so does the table, whose distribution is
//      then given up for the steps. Since equal keys share a range, the
//      checks of all the ranges together find every tie of the table: the
//      test is exact.
//   9. Each piece reads only its source and writes only its own rows of the
//      target (a chunk's rows, a range's place), with the same bytes on
//      every run (4).
#include "out_of_core/part_files.h"

#include "engine/sort/carrier_sort.h"
#include "engine/sort/key_codec.h"
#include "engine/sort/parallel_partition.h"
#include "engine/sort/partition.h"
#include "engine/sort/sort_context.h"
#include "out_of_core/part_sort.h"
#include "platform/file_access.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace zav_sort {
namespace out_of_core {
namespace {

// Rows a window keeps of those it held when it moves on.
constexpr std::int64_t kept_rows = 1024;
// The least rows of a window, whatever the budget.
constexpr std::int64_t least_window_rows = 4 * kept_rows;
// Rows are copied in pieces of at most this many bytes.
constexpr std::int64_t copy_bytes = std::int64_t{4} << 20;

// Rows first..end-1 of a window, at `base`.
struct Window {
    std::int64_t first = 0;
    std::int64_t end = 0;
    unsigned char* base = nullptr;
    bool holds(std::int64_t r) const { return r >= first && r < end; }
};

// The rows of lo..hi seen through a window at each end (1, 2); or, for a
// share of a team step (5), the rows of two regions lo..left_limit-1 and
// right_limit..hi, the left window only in the first, the right one only
// in the second.
class EndWindows {
  public:
    EndWindows(const PartRequest& request, std::int64_t window_rows, unsigned char* memory,
               unsigned char* stop_row)
        : EndWindows(request, request.hi + 1, request.lo, window_rows, memory, stop_row) {}
    EndWindows(const PartRequest& request, std::int64_t left_limit, std::int64_t right_limit,
               std::int64_t window_rows, unsigned char* memory, unsigned char* stop_row)
        : source_(request.source), target_(request.target), lo_(request.lo), hi_(request.hi),
          left_limit_(left_limit), right_limit_(right_limit),
          row_bytes_(request.layout.row_bytes()), window_rows_(window_rows), stop_row_(stop_row),
          left_done_(request.lo), right_done_(request.hi + 1) {
        left_ = {lo_, lo_, memory};
        right_ = {hi_ + 1, hi_ + 1, memory + bytes(window_rows)};
    }

    unsigned char* row(std::int64_t r) {
        if (left_.holds(r))
            return left_.base + bytes(r - left_.first);
        if (right_.holds(r))
            return right_.base + bytes(r - right_.first);
        return row_elsewhere(r);
    }

    void swap_rows(std::int64_t a, std::int64_t b) {
        unsigned char* to = row(a);
        unsigned char* from = row(b);
        if (!left_.holds(a) && !right_.holds(a) && !failed()) {
            broken_ = true; // b's window took a's place: the scans never do that (2)
            return;
        }
        if (to == from)
            return;
        unsigned char held[256];
        for (std::int64_t done = 0; done < row_bytes_;) {
            const auto n = static_cast<std::size_t>(
                std::min<std::int64_t>(row_bytes_ - done, std::int64_t{sizeof held}));
            std::memcpy(held, to + done, n);
            std::memcpy(to + done, from + done, n);
            std::memcpy(from + done, held, n);
            done += static_cast<std::int64_t>(n);
        }
    }

    // Writes both windows and copies the rows no window read (2).
    void finish() {
        flush_left();
        flush_right();
        if (left_limit_ > right_limit_) {
            if (left_done_ < right_done_)
                copy_untouched(left_done_, right_done_, left_.base);
            return;
        }
        if (left_done_ < left_limit_)
            copy_untouched(left_done_, left_limit_, left_.base);
        if (right_limit_ < right_done_)
            copy_untouched(right_limit_, right_done_, left_.base);
    }

    bool failed() const { return read_failed_ || write_failed_ || broken_; }
    PartResult outcome() const {
        PartResult result;
        if (read_failed_ || broken_)
            result.failure = OutOfCoreFailure::Read;
        else if (write_failed_)
            result.failure = OutOfCoreFailure::Write;
        result.system_error = broken_ ? 0 : error_;
        return result;
    }

  private:
    std::size_t bytes(std::int64_t rows) const {
        return static_cast<std::size_t>(rows * row_bytes_);
    }

    // A row in no window: the left window moves for a row below it or in
    // the gap nearer to it, the right one else.
    unsigned char* row_elsewhere(std::int64_t r) {
        if (!failed()) {
            const bool left =
                left_limit_ <= right_limit_
                    ? r < left_limit_
                    : r < left_.end || (r < right_.first && r - left_.end <= right_.first - 1 - r);
            if (left)
                move_left(r);
            else
                move_right(r);
        }
        if (failed() || !(left_.holds(r) || right_.holds(r)))
            return stop_row_;
        return left_.holds(r) ? left_.base + bytes(r - left_.first)
                              : right_.base + bytes(r - right_.first);
    }

    void move_left(std::int64_t r) {
        flush_left();
        const std::int64_t first = std::max(lo_, r - kept_rows);
        const std::int64_t end = std::min({first + window_rows_, right_.first, left_limit_});
        if (first > left_done_) {
            copy_untouched(left_done_, std::min(first, right_done_), left_.base);
            left_done_ = std::max(left_done_, first);
        }
        left_.first = first;
        left_.end = end;
        read_current(first, end, left_.base);
    }

    void move_right(std::int64_t r) {
        flush_right();
        const std::int64_t end = std::min(hi_ + 1, r + kept_rows + 1);
        const std::int64_t first = std::max({end - window_rows_, left_.end, right_limit_});
        if (end < right_done_) {
            copy_untouched(std::max(end, left_done_), right_done_, right_.base);
            right_done_ = std::min(right_done_, end);
        }
        right_.first = first;
        right_.end = end;
        read_current(first, end, right_.base);
    }

    // The left window's rows go to the target; with them every row from lo
    // up to its end is there (it starts at or below left_done_).
    void flush_left() {
        if (left_.end > left_.first) {
            write_rows(left_.first, left_.end, left_.base);
            left_done_ = std::max(left_done_, left_.end);
        }
        left_.first = left_.end = left_done_;
    }
    void flush_right() {
        if (right_.end > right_.first) {
            write_rows(right_.first, right_.end, right_.base);
            right_done_ = std::min(right_done_, right_.first);
        }
        right_.first = right_.end = right_done_;
    }

    // Reads rows first..end-1 from where their bytes are now (1).
    void read_current(std::int64_t first, std::int64_t end, unsigned char* to) {
        const std::int64_t a = std::clamp(left_done_, first, end);
        const std::int64_t b = std::clamp(std::max(left_done_, right_done_), first, end);
        read_rows(target_, first, a, to);
        read_rows(source_, a, b, to + bytes(a - first));
        read_rows(target_, b, end, to + bytes(b - first));
    }

    void read_rows(std::FILE* file, std::int64_t first, std::int64_t end, unsigned char* to) {
        if (failed() || end <= first)
            return;
        if (read_file_at(file, first * row_bytes_, to, bytes(end - first)) != 0) {
            error_ = last_system_error();
            read_failed_ = true;
        }
    }
    void write_rows(std::int64_t first, std::int64_t end, const unsigned char* from) {
        if (failed())
            return;
        if (write_file_at(target_, first * row_bytes_, from, bytes(end - first)) != 0) {
            error_ = last_system_error();
            write_failed_ = true;
        }
    }

    // Copies rows first..end-1 from the source as they are, through `buffer`
    // (a window's memory, not in use meanwhile).
    void copy_untouched(std::int64_t first, std::int64_t end, unsigned char* buffer) {
        for (std::int64_t at = first; at < end && !failed(); at += window_rows_) {
            const std::int64_t to = std::min(end, at + window_rows_);
            read_rows(source_, at, to, buffer);
            write_rows(at, to, buffer);
        }
    }

    std::FILE* source_;
    std::FILE* target_;
    std::int64_t lo_;
    std::int64_t hi_;
    std::int64_t left_limit_;
    std::int64_t right_limit_;
    std::int64_t row_bytes_;
    std::int64_t window_rows_;
    unsigned char* stop_row_;
    std::int64_t left_done_;  // rows lo.. up to this one are on the target
    std::int64_t right_done_; // and rows from this one up to hi
    Window left_;
    Window right_;
    bool read_failed_ = false;
    bool write_failed_ = false;
    bool broken_ = false;
    int error_ = 0;
};

// A carrier of the sort engine (sort/carriers.h) over the windows.
template <class Codec> struct WindowRows {
    using Key = typename Codec::Key;
    EndWindows* windows;
    std::size_t key_offset;
    Codec codec;
    Key key(std::int64_t r) const { return read_key(codec, windows->row(r) + key_offset); }
    void swap(std::int64_t a, std::int64_t b) const { windows->swap_rows(a, b); }
};

PartResult failed_with(OutOfCoreFailure failure) {
    PartResult result;
    result.failure = failure;
    result.system_error = failure == OutOfCoreFailure::Memory ? 0 : last_system_error();
    return result;
}

// The memory of a step's two windows over a region of `rows` rows, with room
// after them for the part's middle row (the pivot's), read from the source.
struct StepMemory {
    std::int64_t window_rows = 0;
    TableBytes bytes;
    unsigned char* stop_row = nullptr;
};

OutOfCoreFailure step_memory(const PartRequest& part, std::int64_t rows, StepMemory& memory) {
    const std::int64_t row_bytes = part.layout.row_bytes();
    // Windows of a few MiB at most: a window's rows are read, scanned and
    // written while they are still in the processor's caches, and a piece of
    // work touches no more memory than it needs for its rows.
    memory.window_rows =
        std::min(std::max(least_window_rows, std::min(part.budget / 2, copy_bytes) / row_bytes),
                 rows / 2 + kept_rows + 1);
    memory.bytes =
        allocate_table_bytes(static_cast<std::size_t>((2 * memory.window_rows + 1) * row_bytes));
    if (memory.bytes == nullptr)
        return OutOfCoreFailure::Memory;
    memory.stop_row =
        memory.bytes.get() + static_cast<std::size_t>(2 * memory.window_rows * row_bytes);
    const std::int64_t mid = part.lo + (part.hi - part.lo) / 2;
    if (read_file_at(part.source, mid * row_bytes, memory.stop_row,
                     static_cast<std::size_t>(row_bytes)) != 0)
        return OutOfCoreFailure::Read;
    return OutOfCoreFailure::None;
}

template <class Codec> PartResult step_with(const PartRequest& request, Codec codec) {
    const std::int64_t rows = request.hi - request.lo + 1;
    StepMemory memory;
    if (const OutOfCoreFailure failure = step_memory(request, rows, memory);
        failure != OutOfCoreFailure::None)
        return failed_with(failure);
    const std::int64_t window_rows = memory.window_rows;
    unsigned char* const stop_row = memory.stop_row;
    const std::size_t key_offset =
        static_cast<std::size_t>(request.layout.kc * element_width(request.layout.kind));
    const typename Codec::Key pivot = read_key(codec, stop_row + key_offset);
    EndWindows windows(request, window_rows, memory.bytes.get(), stop_row);
    const WindowRows<Codec> carrier{&windows, key_offset, codec};
    std::int64_t i = request.lo;
    std::int64_t j = request.hi;
    // The dispatch of partition(), with the pivot taken already.
    if (rows >= 512)
        sort_engine::partition_blocks<256>(carrier, pivot, request.lo, request.hi, i, j);
    else if (rows >= 32)
        sort_engine::partition_blocks<16>(carrier, pivot, request.lo, request.hi, i, j);
    else
        sort_engine::partition_from(carrier, pivot, i, j);
    windows.finish();
    PartResult result = windows.outcome();
    result.i = i;
    result.j = j;
    return result;
}

// The rows from..to-1 of the source, a block at a time, handed to `each`
// with their keys.
template <class Codec, class Each>
bool read_keys(const PartRequest& part, Codec codec, std::int64_t from, std::int64_t to,
               const Each& each) {
    const std::int64_t row_bytes = part.layout.row_bytes();
    const std::size_t key_offset =
        static_cast<std::size_t>(part.layout.kc * element_width(part.layout.kind));
    const std::int64_t piece = std::max<std::int64_t>(1, copy_bytes / row_bytes);
    TableBytes buffer = allocate_table_bytes(static_cast<std::size_t>(
        std::min(piece, std::max<std::int64_t>(1, to - from)) * row_bytes));
    if (buffer == nullptr)
        return false;
    for (std::int64_t at = from; at < to; at += piece) {
        const std::int64_t n = std::min(piece, to - at);
        if (read_file_at(part.source, at * row_bytes, buffer.get(),
                         static_cast<std::size_t>(n * row_bytes)) != 0)
            return false;
        for (std::int64_t k = 0; k < n; ++k)
            if (!each(at + k,
                      read_key(codec, buffer.get() + static_cast<std::size_t>(k * row_bytes) +
                                          key_offset)))
                return true;
    }
    return true;
}

// The key of the part's middle row, its pivot.
template <class Codec>
bool pivot_of(const PartRequest& part, Codec codec, typename Codec::Key& pivot) {
    const std::int64_t mid = part.lo + (part.hi - part.lo) / 2;
    return read_keys(part, codec, mid, mid + 1, [&](std::int64_t, typename Codec::Key key) {
        pivot = key;
        return false;
    });
}

template <class Work> PartResult with_codec(const PartLayout& layout, const Work& work) {
    const bool descending = layout.direction == Direction::Descending;
    if (layout.kind == ElementKind::Double)
        return work(DoubleKey{descending ? ~0ULL : 0ULL});
    return work(LongKey{descending ? ~0U : 0U});
}

// A step's windows over rows lo..hi of `part`'s files (or over two regions
// of them), with the part's pivot; runs `steps` on their carrier.
template <class Codec, class Steps>
PartResult in_windows(const PartRequest& part, Codec codec, std::int64_t lo, std::int64_t hi,
                      std::int64_t left_limit, std::int64_t right_limit, const Steps& steps) {
    typename Codec::Key pivot{};
    if (!pivot_of(part, codec, pivot))
        return failed_with(OutOfCoreFailure::Read);
    StepMemory memory;
    if (const OutOfCoreFailure failure = step_memory(part, hi - lo + 1, memory);
        failure != OutOfCoreFailure::None)
        return failed_with(failure);
    const std::int64_t window_rows = memory.window_rows;
    unsigned char* const stop_row = memory.stop_row;
    PartRequest region = part;
    region.lo = lo;
    region.hi = hi;
    EndWindows windows(region, left_limit, right_limit, window_rows, memory.bytes.get(), stop_row);
    const WindowRows<Codec> carrier{
        &windows, static_cast<std::size_t>(part.layout.kc * element_width(part.layout.kind)),
        codec};
    std::int64_t i = 0;
    std::int64_t j = -1;
    steps(carrier, pivot, i, j);
    windows.finish();
    PartResult result = windows.outcome();
    result.i = i;
    result.j = j;
    return result;
}

} // namespace

PartResult step_part(const PartRequest& request) {
    if (request.hi <= request.lo)
        return copy_part(request);
    const bool descending = request.layout.direction == Direction::Descending;
    if (request.layout.kind == ElementKind::Double)
        return step_with(request, DoubleKey{descending ? ~0ULL : 0ULL});
    return step_with(request, LongKey{descending ? ~0U : 0U});
}

bool part_fits(std::int64_t rows, std::int64_t row_bytes, std::int64_t budget) {
    return rows >= 0 && row_bytes > 0 && rows <= (budget - budget / 11) / row_bytes;
}

PartResult sort_part(const PartRequest& request) {
    const std::int64_t row_bytes = request.layout.row_bytes();
    const std::int64_t rows = request.hi - request.lo + 1;
    if (rows <= 1)
        return copy_part(request);
    const std::int64_t part_bytes = rows * row_bytes;
    if (!part_fits(rows, row_bytes, request.budget))
        return failed_with(OutOfCoreFailure::Memory);
    TableBytes area = allocate_table_bytes(static_cast<std::size_t>(part_bytes));
    if (area == nullptr)
        return failed_with(OutOfCoreFailure::Memory);
    if (read_file_at(request.source, request.lo * row_bytes, area.get(),
                     static_cast<std::size_t>(part_bytes)) != 0)
        return failed_with(OutOfCoreFailure::Read);
    OutOfCoreJob job;
    job.nsl = request.layout.nsl;
    job.kc = request.layout.kc;
    job.kind = request.layout.kind;
    job.direction = request.layout.direction;
    const std::int64_t sort_memory = request.budget - part_bytes;
    const int threads = part_sort_threads(rows, sort_memory, std::max(1, request.threads));
    if (sort_part_in_memory(area, rows, job, threads, sort_memory) != 0)
        return failed_with(OutOfCoreFailure::Memory);
    if (write_file_at(request.target, request.lo * row_bytes, area.get(),
                      static_cast<std::size_t>(part_bytes)) != 0)
        return failed_with(OutOfCoreFailure::Write);
    return PartResult{};
}

PartResult copy_part(const PartRequest& request) {
    const std::int64_t row_bytes = request.layout.row_bytes();
    const std::int64_t rows = request.hi - request.lo + 1;
    if (rows <= 0)
        return PartResult{};
    const std::int64_t piece_rows = std::max<std::int64_t>(1, copy_bytes / row_bytes);
    const std::int64_t buffer_rows = std::min(rows, piece_rows);
    TableBytes buffer = allocate_table_bytes(static_cast<std::size_t>(buffer_rows * row_bytes));
    if (buffer == nullptr)
        return failed_with(OutOfCoreFailure::Memory);
    for (std::int64_t at = request.lo; at <= request.hi; at += buffer_rows) {
        const auto n =
            static_cast<std::size_t>(std::min(buffer_rows, request.hi + 1 - at) * row_bytes);
        if (read_file_at(request.source, at * row_bytes, buffer.get(), n) != 0)
            return failed_with(OutOfCoreFailure::Read);
        if (write_file_at(request.target, at * row_bytes, buffer.get(), n) != 0)
            return failed_with(OutOfCoreFailure::Write);
    }
    return PartResult{};
}

// The rule of the sort out of core (out_of_core_sort.cpp: leeway, sort_range).
int part_leeway(std::int64_t rows) {
    return std::min(sort_engine::SortContext{}.leeway(rows), 4);
}
int part_leeway_after(int leeway, std::int64_t lo, std::int64_t hi, std::int64_t i,
                      std::int64_t j) {
    return sort_engine::SortContext::after_step(leeway, lo, hi, i, j);
}
bool part_takes_tree(int leeway, std::int64_t rows) {
    return leeway <= 0 && sort_engine::SortContext{}.worth_it(rows);
}

} // namespace out_of_core
} // namespace zav_sort

namespace zav_sort {
namespace out_of_core {

StopBlocks stop_blocks(std::int64_t rows) {
    StopBlocks made;
    made.blocks = rows / 4096 + 1; // as sort_engine::StopCounts::make
    made.block_rows = std::max<std::int64_t>(1, (rows + made.blocks - 1) / made.blocks);
    return made;
}

PartResult count_stops(const PartRequest& part, std::int64_t first, std::int64_t count,
                       std::int64_t* left, std::int64_t* right) {
    const StopBlocks geometry = stop_blocks(part.hi - part.lo + 1);
    return with_codec(part.layout, [&](auto codec) {
        typename decltype(codec)::Key pivot{};
        if (!pivot_of(part, codec, pivot))
            return failed_with(OutOfCoreFailure::Read);
        for (std::int64_t k = 0; k < count; ++k)
            left[k] = right[k] = 0;
        const std::int64_t from = std::min(part.hi + 1, part.lo + first * geometry.block_rows);
        const std::int64_t to =
            std::min(part.hi + 1, part.lo + (first + count) * geometry.block_rows);
        if (!read_keys(part, codec, from, to, [&](std::int64_t r, auto key) {
                const std::int64_t k = (r - part.lo) / geometry.block_rows - first;
                left[k] += !(key < pivot);
                right[k] += !(pivot < key);
                return true;
            }))
            return failed_with(OutOfCoreFailure::Read);
        return PartResult{};
    });
}

PartResult find_stop(const PartRequest& part, bool left, std::int64_t from, std::int64_t seen,
                     std::int64_t rank, std::int64_t& position) {
    const StopBlocks geometry = stop_blocks(part.hi - part.lo + 1);
    return with_codec(part.layout, [&](auto codec) {
        typename decltype(codec)::Key pivot{};
        if (!pivot_of(part, codec, pivot))
            return failed_with(OutOfCoreFailure::Read);
        position = -1;
        // The stop lies in the block that `from` starts or ends.
        const std::int64_t a = left ? from : std::max(part.lo, from - geometry.block_rows + 1);
        const std::int64_t b = left ? std::min(part.hi + 1, from + geometry.block_rows) : from + 1;
        std::vector<typename decltype(codec)::Key> keys;
        keys.reserve(static_cast<std::size_t>(b - a));
        if (!read_keys(part, codec, a, b, [&](std::int64_t, auto key) {
                keys.push_back(key);
                return true;
            }))
            return failed_with(OutOfCoreFailure::Read);
        std::int64_t count = seen;
        for (std::int64_t k = 0; k < b - a && position < 0; ++k) {
            const std::int64_t r = left ? a + k : b - 1 - k;
            const auto key = keys[static_cast<std::size_t>(r - a)];
            if (left ? !(key < pivot) : !(pivot < key)) {
                if (count == rank)
                    position = r;
                count += left ? 1 : -1;
            }
        }
        PartResult result;
        if (position < 0)
            result.failure = OutOfCoreFailure::Stopped; // the counts do not fit the rows
        return result;
    });
}

PartResult exchange_share(const PartRequest& part, std::int64_t left_from, std::int64_t left_end,
                          std::int64_t right_from, std::int64_t right_end, std::int64_t pairs) {
    return with_codec(part.layout, [&](auto codec) {
        return in_windows(part, codec, left_from, right_from, left_end, right_end + 1,
                          [&](const auto& carrier, auto pivot, std::int64_t&, std::int64_t&) {
                              sort_engine::exchange_pairs(carrier, pivot, left_from, left_end,
                                                          right_from, right_end, pairs,
                                                          [](std::int64_t, std::int64_t) {});
                          });
    });
}

PartResult finish_team_step(const PartRequest& part, std::int64_t last_left,
                            std::int64_t last_right) {
    return with_codec(part.layout, [&](auto codec) {
        return in_windows(part, codec, last_left, last_right, last_right + 1, last_left,
                          [&](const auto& carrier, auto pivot, std::int64_t& i, std::int64_t& j) {
                              carrier.swap(last_left, last_right);
                              i = last_left + 1;
                              j = last_right - 1;
                              if (i <= j)
                                  sort_engine::partition_blocks<256>(carrier, pivot, i, j, i, j);
                          });
    });
}

} // namespace out_of_core
} // namespace zav_sort

namespace zav_sort {
namespace out_of_core {
namespace {

// The recoded key at `row`, widened to 64 bits.
template <class Codec> std::uint64_t wide_key(Codec codec, const unsigned char* row) {
    return static_cast<std::uint64_t>(read_key(codec, row));
}

// Reads rows first..first+count-1 of `file` into `to`, a few MiB at a time.
bool read_at(std::FILE* file, std::int64_t first, std::int64_t count, std::int64_t row_bytes,
             unsigned char* to) {
    const std::int64_t piece = std::max<std::int64_t>(1, copy_bytes / row_bytes);
    for (std::int64_t done = 0; done < count; done += piece) {
        const std::int64_t n = std::min(piece, count - done);
        if (read_file_at(file, (first + done) * row_bytes,
                         to + static_cast<std::size_t>(done * row_bytes),
                         static_cast<std::size_t>(n * row_bytes)) != 0)
            return false;
    }
    return true;
}

bool write_at(std::FILE* file, std::int64_t first, std::int64_t count, std::int64_t row_bytes,
              const unsigned char* from) {
    const std::int64_t piece = std::max<std::int64_t>(1, copy_bytes / row_bytes);
    for (std::int64_t done = 0; done < count; done += piece) {
        const std::int64_t n = std::min(piece, count - done);
        if (write_file_at(file, (first + done) * row_bytes,
                          from + static_cast<std::size_t>(done * row_bytes),
                          static_cast<std::size_t>(n * row_bytes)) != 0)
            return false;
    }
    return true;
}

std::size_t key_offset_of(const PartLayout& layout) {
    return static_cast<std::size_t>(layout.kc * element_width(layout.kind));
}

} // namespace

PartResult choose_part_splitters(const PartRequest& part, std::int64_t ranges,
                                 std::uint64_t* splitters, bool& distinct) {
    distinct = false;
    const std::int64_t rows = part.hi - part.lo + 1;
    // 128 keys a range, as the distribution on one machine samples them.
    const std::int64_t size = std::min(rows, 1024 + ranges * 128);
    if (ranges < 1 || size < ranges)
        return failed_with(OutOfCoreFailure::Stopped);
    const std::int64_t row_bytes = part.layout.row_bytes();
    const std::size_t key_offset = key_offset_of(part.layout);
    std::vector<std::uint64_t> sample(static_cast<std::size_t>(size));
    const PartResult read = with_codec(part.layout, [&](auto codec) {
        unsigned char bytes[8];
        for (std::int64_t k = 0; k < size; ++k) {
            const std::int64_t row = part.lo + k * rows / size;
            if (read_file_at(part.source, row * row_bytes + static_cast<std::int64_t>(key_offset),
                             bytes, static_cast<std::size_t>(element_width(part.layout.kind))) != 0)
                return failed_with(OutOfCoreFailure::Read);
            sample[static_cast<std::size_t>(k)] = wide_key(codec, bytes);
        }
        return PartResult{};
    });
    if (read.failure != OutOfCoreFailure::None)
        return read;
    std::sort(sample.begin(), sample.end());
    if (std::adjacent_find(sample.begin(), sample.end()) != sample.end())
        return PartResult{};
    for (std::int64_t b = 1; b < ranges; ++b)
        splitters[b - 1] = sample[static_cast<std::size_t>(b * size / ranges)];
    distinct = true;
    return PartResult{};
}

// A search of fixed length whose steps are selects, not branches: the keys
// are in no order, so a branch on each comparison would be mispredicted
// half the time (as distribution.cpp's).
std::int64_t range_of(std::uint64_t key, const std::uint64_t* splitters, std::int64_t count) {
    if (count <= 0)
        return 0;
    const std::uint64_t* base = splitters;
    auto length = static_cast<std::size_t>(count);
    while (length > 1) {
        const std::size_t half = length / 2;
        base = key < base[half] ? base : base + half;
        length -= half;
    }
    return (base - splitters) + !(key < *base);
}

PartResult group_part(const PartRequest& part, const std::uint64_t* splitters, std::int64_t ranges,
                      std::int64_t* counts) {
    const std::int64_t rows = part.hi - part.lo + 1;
    const std::int64_t row_bytes = part.layout.row_bytes();
    for (std::int64_t b = 0; b < ranges; ++b)
        counts[b] = 0;
    if (rows <= 0)
        return PartResult{};
    const auto bytes = static_cast<std::size_t>(rows * row_bytes);
    TableBytes memory = allocate_table_bytes(2 * bytes);
    std::vector<std::int64_t> at;
    std::vector<std::int32_t> range_of_row;
    try {
        at.assign(static_cast<std::size_t>(ranges), 0);
        range_of_row.resize(static_cast<std::size_t>(rows));
    } catch (...) {
        return failed_with(OutOfCoreFailure::Memory);
    }
    if (memory == nullptr)
        return failed_with(OutOfCoreFailure::Memory);
    unsigned char* chunk = memory.get();
    unsigned char* grouped = chunk + bytes;
    if (!read_at(part.source, part.lo, rows, row_bytes, chunk))
        return failed_with(OutOfCoreFailure::Read);
    const std::size_t key_offset = key_offset_of(part.layout);
    with_codec(part.layout, [&](auto codec) {
        for (std::int64_t r = 0; r < rows; ++r) {
            const std::int64_t b = range_of(
                wide_key(codec, chunk + static_cast<std::size_t>(r * row_bytes) + key_offset),
                splitters, ranges - 1);
            range_of_row[static_cast<std::size_t>(r)] = static_cast<std::int32_t>(b);
            ++counts[b];
        }
        return PartResult{};
    });
    for (std::int64_t b = 0, start = 0; b < ranges; ++b) {
        at[static_cast<std::size_t>(b)] = start;
        start += counts[b];
    }
    for (std::int64_t r = 0; r < rows; ++r) {
        std::int64_t& to = at[static_cast<std::size_t>(range_of_row[static_cast<std::size_t>(r)])];
        std::memcpy(grouped + static_cast<std::size_t>(to * row_bytes),
                    chunk + static_cast<std::size_t>(r * row_bytes),
                    static_cast<std::size_t>(row_bytes));
        ++to;
    }
    if (!write_at(part.target, part.lo, rows, row_bytes, grouped))
        return failed_with(OutOfCoreFailure::Write);
    return PartResult{};
}

PartResult sort_range(const PartRequest& range, const std::int64_t* pieces,
                      std::int64_t piece_count, bool& distinct) {
    distinct = false;
    const std::int64_t rows = range.hi - range.lo + 1;
    const std::int64_t row_bytes = range.layout.row_bytes();
    if (!part_fits(rows, row_bytes, range.budget))
        return failed_with(OutOfCoreFailure::Memory);
    TableBytes area =
        allocate_table_bytes(static_cast<std::size_t>(std::max<std::int64_t>(rows, 1) * row_bytes));
    if (area == nullptr)
        return failed_with(OutOfCoreFailure::Memory);
    std::int64_t gathered = 0;
    for (std::int64_t p = 0; p < piece_count; ++p) {
        const std::int64_t first = pieces[2 * p];
        const std::int64_t count = pieces[2 * p + 1];
        if (count < 0 || gathered + count > rows)
            return failed_with(OutOfCoreFailure::Stopped);
        if (!read_at(range.source, first, count, row_bytes,
                     area.get() + static_cast<std::size_t>(gathered * row_bytes)))
            return failed_with(OutOfCoreFailure::Read);
        gathered += count;
    }
    if (gathered != rows)
        return failed_with(OutOfCoreFailure::Stopped);
    const std::size_t key_offset = key_offset_of(range.layout);
    const std::int64_t sort_memory = range.budget - rows * row_bytes;
    const int threads = part_sort_threads(rows, sort_memory, std::max(1, range.threads));
    with_codec(range.layout, [&](auto codec) {
        // Any sort gives the one order of distinct keys: the radix sort, and
        // the check below finds two equal keys.
        radix_sort_rows(area.get(), static_cast<std::size_t>(row_bytes), key_offset, codec, rows,
                        threads);
        distinct = true;
        for (std::int64_t r = 1; r < rows && distinct; ++r) {
            const unsigned char* row = area.get() + static_cast<std::size_t>(r * row_bytes);
            distinct =
                read_key(codec, row - row_bytes + key_offset) < read_key(codec, row + key_offset);
        }
        return PartResult{};
    });
    if (distinct && !write_at(range.target, range.lo, rows, row_bytes, area.get()))
        return failed_with(OutOfCoreFailure::Write);
    return PartResult{};
}

PartResult copy_checked(const PartRequest& part, std::int64_t to_row, bool& distinct) {
    distinct = true;
    const std::int64_t rows = part.hi - part.lo + 1;
    const std::int64_t row_bytes = part.layout.row_bytes();
    if (rows <= 0)
        return PartResult{};
    const std::int64_t piece = std::min(rows, std::max<std::int64_t>(1, copy_bytes / row_bytes));
    TableBytes buffer = allocate_table_bytes(static_cast<std::size_t>(piece * row_bytes));
    if (buffer == nullptr)
        return failed_with(OutOfCoreFailure::Memory);
    const std::size_t key_offset = key_offset_of(part.layout);
    return with_codec(part.layout, [&](auto codec) {
        bool first = true;
        std::uint64_t before = 0;
        for (std::int64_t done = 0; done < rows && distinct; done += piece) {
            const std::int64_t n = std::min(piece, rows - done);
            if (!read_at(part.source, part.lo + done, n, row_bytes, buffer.get()))
                return failed_with(OutOfCoreFailure::Read);
            for (std::int64_t r = 0; r < n && distinct; ++r) {
                const std::uint64_t key = wide_key(
                    codec, buffer.get() + static_cast<std::size_t>(r * row_bytes) + key_offset);
                distinct = first || before < key;
                first = false;
                before = key;
            }
            if (distinct && !write_at(part.target, to_row + done, n, row_bytes, buffer.get()))
                return failed_with(OutOfCoreFailure::Write);
        }
        return PartResult{};
    });
}

} // namespace out_of_core
} // namespace zav_sort
