// Why the result is exact:
//
//   1. When no two keys are equal under the sort's order (the recoded keys of
//      sort/key_codec.h, where -0.0 equals 0.0 and every NaN equals every
//      other), the table has one sorted order, and the procedure gives it, as
//      every correct sort does (see fast_sort.cpp, 6).
//   2. The ranges of keys are cut at keys of a sample (splitters): a key
//      belongs to the range of the number of splitters at or below it, so
//      every key of a range is before every key of the next one, and equal
//      keys share a range. The counting pass gives each range its exact rows,
//      and so its place in the sorted table; the moving pass puts each row in
//      its range's place, in the order of the chunks and of the rows in them,
//      which the counts of the earlier chunks fix.
//   3. Each range is sorted in memory, by any sort (the radix sort), and its
//      sorted keys checked: each key must be before the next one. A range
//      that passes holds distinct keys in their one sorted order; a range
//      that fails the check holds two equal keys, and so does the table; the distribution is then
//      abandoned and the caller sorts the table by the procedure's steps, from the input, which is
//      never written. Two equal keys in a sample end it before anything is written.
//   4. Only ranges that passed the check are kept at the start of the output
//      should the job end early: they are final by 1 and 2.
#include "out_of_core/distribution.h"

#include "engine/sort/carrier_sort.h"
#include "engine/sort/key_codec.h"
#include "out_of_core/part_sort.h"
#include "platform/file_access.h"
#include "platform/parallel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace zav_sort {

namespace out_of_core {
namespace {

template <class Codec> struct Ranges {
    using Key = typename Codec::Key;
    Codec codec;
    std::size_t key_offset;
    std::vector<Key> splitters;
    std::int64_t count() const { return static_cast<std::int64_t>(splitters.size()) + 1; }
    // The number of splitters at or below the row's key. A search of fixed
    // length whose steps are selects, not branches: the keys are in no order,
    // so a branch on each comparison would be mispredicted half the time.
    std::int64_t of(const unsigned char* row) const {
        const Key key = read_key(codec, row + key_offset);
        const Key* base = splitters.data();
        std::size_t length = splitters.size(); // the answer is in base..base+length
        if (length == 0)
            return 0;
        while (length > 1) {
            const std::size_t half = length / 2;
            base = key < base[half] ? base : base + half; // base[half] at or below: skip them
            length -= half;
        }
        return (base - splitters.data()) + !(key < *base);
    }
};

// Reads rows first..first+count-1 of `file` into `to` on up to `threads`
// threads, in pieces of 8 MiB. Returns 0 or -1.
int read_rows_at(std::FILE* file, std::int64_t first, std::int64_t count, std::int64_t row_bytes,
                 unsigned char* to, int threads) {
    const std::int64_t piece = std::max<std::int64_t>(1, (std::int64_t{8} << 20) / row_bytes);
    std::atomic<bool> failed{false};
    for_each_task(threads, (count + piece - 1) / piece, [&](std::int64_t k) {
        const std::int64_t r = k * piece;
        const std::int64_t n = std::min(piece, count - r);
        if (read_file_at(file, (first + r) * row_bytes,
                         to + static_cast<std::size_t>(r * row_bytes),
                         static_cast<std::size_t>(n * row_bytes)) != 0)
            failed = true;
    });
    return failed ? -1 : 0;
}

int write_rows_at(std::FILE* file, std::int64_t first, std::int64_t count, std::int64_t row_bytes,
                  const unsigned char* from) {
    const std::int64_t piece = std::max<std::int64_t>(1, (std::int64_t{8} << 20) / row_bytes);
    for (std::int64_t r = 0; r < count; r += piece) {
        const std::int64_t n = std::min(piece, count - r);
        if (write_file_at(file, (first + r) * row_bytes,
                          from + static_cast<std::size_t>(r * row_bytes),
                          static_cast<std::size_t>(n * row_bytes)) != 0)
            return -1;
    }
    return 0;
}

// The splitters from a sample of evenly spaced rows; false when the sample
// holds two equal keys (or cannot be read or held: `failed` says which).
template <class Codec>
bool choose_splitters(const OutOfCoreJob& job, std::int64_t row_bytes, std::int64_t ranges,
                      std::int64_t budget, Ranges<Codec>& out, bool& failed) {
    using Key = typename Codec::Key;
    // 128 keys a range: a range then misses its three quarters of a part by
    // more than a third of them only rarely. The sample and the counts take
    // the tree's share of the budget, which the distribution does not use.
    const std::int64_t size = std::min(job.rows, 1024 + ranges * 128);
    if ((size + ranges) * static_cast<std::int64_t>(sizeof(Key)) > budget / 16)
        return false;
    std::vector<Key> sample;
    try {
        sample.resize(static_cast<std::size_t>(size));
        out.splitters.resize(static_cast<std::size_t>(ranges - 1));
    } catch (...) {
        return false;
    }
    std::atomic<bool> unread{false};
    const std::int64_t pieces = 64;
    for_each_task(job.threads, pieces, [&](std::int64_t piece) {
        unsigned char bytes[sizeof(Key)];
        for (std::int64_t k = piece * size / pieces; k < (piece + 1) * size / pieces; ++k) {
            const std::int64_t row = k * job.rows / size;
            if (read_file_at(job.input, row * row_bytes + static_cast<std::int64_t>(out.key_offset),
                             bytes, sizeof bytes) != 0) {
                unread = true;
                return;
            }
            sample[static_cast<std::size_t>(k)] = read_key(out.codec, bytes);
        }
    });
    if (unread) {
        failed = true;
        return false;
    }
    std::sort(sample.begin(), sample.end());
    if (std::adjacent_find(sample.begin(), sample.end()) != sample.end())
        return false;
    for (std::int64_t b = 1; b < ranges; ++b)
        out.splitters[static_cast<std::size_t>(b - 1)] =
            sample[static_cast<std::size_t>(b * size / ranges)];
    return true;
}

// Whether the rows' keys, sorted, are each before the next; in pieces on up
// to `threads` threads, each piece also comparing its first row with the
// row before it.
template <class Codec>
bool strictly_ascending(const unsigned char* rows, std::int64_t count, std::int64_t row_bytes,
                        const Ranges<Codec>& ranges, int threads) {
    const std::int64_t piece = std::int64_t{1} << 16;
    std::atomic<bool> tie{false};
    for_each_task(threads, (count + piece - 1) / piece, [&](std::int64_t k) {
        const std::int64_t end = std::min(count, (k + 1) * piece);
        for (std::int64_t r = std::max<std::int64_t>(1, k * piece); r < end; ++r) {
            const unsigned char* row = rows + static_cast<std::size_t>(r * row_bytes);
            if (!(read_key(ranges.codec, row - row_bytes + ranges.key_offset) <
                  read_key(ranges.codec, row + ranges.key_offset))) {
                tie = true;
                return;
            }
        }
    });
    return !tie;
}

// Writes sorted ranges to the output behind the sort of the next one, on a
// thread of its own (or at once, without one); a range is kept once written.
class RangeWriter {
  public:
    RangeWriter(const OutOfCoreJob& job, std::int64_t row_bytes)
        : job_(job), row_bytes_(row_bytes) {}
    ~RangeWriter() {
        if (thread_.joinable())
            thread_.join();
    }
    RangeWriter(const RangeWriter&) = delete;
    RangeWriter& operator=(const RangeWriter&) = delete;

    // Starts writing rows first..first+count-1 from `from`.
    void start(std::int64_t first, std::int64_t count, const unsigned char* from) {
        first_ = first;
        count_ = count;
        from_ = from;
        pending_ = true;
        try {
            thread_ = std::thread([this] { write(); });
        } catch (...) {
            write();
        }
    }
    // Waits for the range being written, if any, and keeps it. Returns 0,
    // or -1 once a write failed.
    int finish() {
        if (thread_.joinable())
            thread_.join();
        if (pending_) {
            pending_ = false;
            failed_ = failed_ || !written_;
            if (!failed_) {
                keep_output_prefix(*job_.output, (first_ + count_) * row_bytes_);
                tell_advance(job_.observer, count_ * row_bytes_);
            }
        }
        return failed_ ? -1 : 0;
    }

  private:
    void write() {
        written_ = write_rows_at(job_.output->file, first_, count_, row_bytes_, from_) == 0;
    }

    const OutOfCoreJob& job_;
    std::int64_t row_bytes_;
    std::int64_t first_ = 0;
    std::int64_t count_ = 0;
    const unsigned char* from_ = nullptr;
    bool pending_ = false;
    bool written_ = false;
    bool failed_ = false;
    std::thread thread_;
};

} // namespace

template <class Codec>
Distribution sort_by_distribution(const OutOfCoreJob& job, Codec codec,
                                  const DistributionSpace& space, OutOfCoreReport& report) {
    const std::int64_t row_bytes = job.nsl * element_width(job.kind);
    const std::int64_t rows = job.rows;
    // Each range is at most half a part, so that one range is written from
    // one half of the area while the next is read into the other and sorted;
    // ranges of three quarters of that on average leave room for what the
    // sample misjudges.
    const std::int64_t most_range_rows = std::max<std::int64_t>(1, space.part_rows / 2);
    const std::int64_t range_rows = std::max<std::int64_t>(1, most_range_rows * 3 / 4);
    const std::int64_t ranges = (rows + range_rows - 1) / range_rows;
    if (ranges < 2)
        return Distribution::NotTried;
    Ranges<Codec> cut{codec, static_cast<std::size_t>(job.kc * element_width(job.kind)), {}};
    bool failed = false;
    if (!choose_splitters(job, row_bytes, ranges, space.budget, cut, failed)) {
        if (!failed)
            return Distribution::NotTried;
        report.failure = OutOfCoreFailure::Read;
        return Distribution::Failed;
    }

    // Chunks of the input, each thread with a chunk to read and one to
    // write from, in the work area. The counts of every chunk's rows in each
    // range and each thread's places of its groups take the sample's share
    // of the budget: where they do not fit, fewer threads take part, with
    // larger chunks and so fewer of them.
    const auto chunk_rows_for = [&](std::int64_t threads) {
        return std::clamp<std::int64_t>(space.area_bytes / (2 * threads) / row_bytes, 1,
                                        (std::int64_t{4} << 20) / row_bytes + 1);
    };
    const auto counts_bytes = [&](std::int64_t threads) {
        const std::int64_t chunks = (rows + chunk_rows_for(threads) - 1) / chunk_rows_for(threads);
        return (chunks + 2 * threads) * ranges * std::int64_t{sizeof(std::int64_t)};
    };
    int threads = static_cast<int>(
        std::clamp<std::int64_t>(space.area_bytes / (2 * row_bytes), 1, std::max(1, job.threads)));
    while (threads > 1 && counts_bytes(threads) > space.budget / 16)
        --threads;
    if (counts_bytes(threads) > space.budget / 16)
        return Distribution::NotTried;
    const std::int64_t chunk_rows = chunk_rows_for(threads);
    const std::int64_t chunks = (rows + chunk_rows - 1) / chunk_rows;
    std::vector<std::int64_t> place; // per chunk and range: first, its rows; then their place
    std::vector<std::int64_t> range_first;
    std::vector<std::int64_t> group_places; // per thread: where each group goes, where it starts
    try {
        place.assign(static_cast<std::size_t>(chunks * ranges), 0);
        range_first.assign(static_cast<std::size_t>(ranges + 1), 0);
        group_places.assign(static_cast<std::size_t>(2 * threads * ranges), 0);
    } catch (...) {
        return Distribution::NotTried;
    }
    std::atomic<int> next_slot{0};
    std::atomic<bool> unread{false};
    std::atomic<bool> unwritten{false};
    // Asked before each chunk and each range: a stop ends the distribution
    // as a failure does, with the ranges kept so far.
    std::atomic<bool> stopped{false};
    auto stop_here = [&] {
        if (!stopped.load(std::memory_order_relaxed) && asked_to_stop(job.observer))
            stopped = true;
        return stopped.load(std::memory_order_relaxed);
    };
    unsigned char* area = space.area->get();
    const std::size_t chunk_bytes = static_cast<std::size_t>(chunk_rows * row_bytes);
    // A thread's own: its two chunks of the area, and its places of groups.
    struct Own {
        unsigned char* slot;
        std::int64_t* at;
        std::int64_t* group_start;
    };
    auto own_slot = [&] {
        const auto k = static_cast<std::size_t>(next_slot++);
        std::int64_t* places = group_places.data() + 2 * k * static_cast<std::size_t>(ranges);
        return Own{area + 2 * chunk_bytes * k, places, places + ranges};
    };
    auto read_chunk = [&](std::int64_t c, unsigned char* to) {
        const std::int64_t n = std::min(chunk_rows, rows - c * chunk_rows);
        if (read_file_at(job.input, c * chunk_rows * row_bytes, to,
                         static_cast<std::size_t>(n * row_bytes)) != 0) {
            unread = true;
            return std::int64_t{0};
        }
        return n;
    };

    // The counting pass and the moving pass read the table twice.
    tell_phase(job.observer, JobPhase::Distribute, 2 * rows * row_bytes);
    for_each_task_with(threads, chunks, own_slot, [&](std::int64_t c, const Own& own) {
        if (stop_here())
            return;
        unsigned char* slot = own.slot;
        const std::int64_t n = read_chunk(c, slot);
        tell_advance(job.observer, n * row_bytes);
        std::int64_t* counts = place.data() + c * ranges;
        for (std::int64_t r = 0; r < n; ++r)
            ++counts[cut.of(slot + static_cast<std::size_t>(r * row_bytes))];
    });
    if (unread || stopped) {
        report.failure = unread ? OutOfCoreFailure::Read : OutOfCoreFailure::Stopped;
        return Distribution::Failed;
    }
    report.bytes_moved += rows * row_bytes;
    for (std::int64_t b = 0; b < ranges; ++b) {
        std::int64_t total = 0;
        for (std::int64_t c = 0; c < chunks; ++c) {
            std::int64_t& here = place[static_cast<std::size_t>(c * ranges + b)];
            const std::int64_t count = here;
            here = range_first[static_cast<std::size_t>(b)] + total;
            total += count;
        }
        if (total > most_range_rows)
            return Distribution::NotTried; // a range the sample misjudged
        range_first[static_cast<std::size_t>(b + 1)] =
            range_first[static_cast<std::size_t>(b)] + total;
    }

    // The moving pass: each chunk's rows grouped by range, each group
    // written at its place.
    next_slot = 0;
    for_each_task_with(threads, chunks, own_slot, [&](std::int64_t c, const Own& own) {
        if (stop_here())
            return;
        unsigned char* slot = own.slot;
        unsigned char* grouped = slot + chunk_bytes;
        const std::int64_t n = read_chunk(c, slot);
        tell_advance(job.observer, n * row_bytes);
        const std::int64_t* first = place.data() + c * ranges;
        std::int64_t* at = own.at;
        std::int64_t* group_start = own.group_start;
        // Each group's start in `grouped`: the rows of the earlier groups.
        std::int64_t start = 0;
        for (std::int64_t b = 0; b < ranges; ++b) {
            at[b] = start;
            const std::int64_t next_chunk_place =
                c + 1 < chunks ? place[static_cast<std::size_t>((c + 1) * ranges + b)]
                               : range_first[static_cast<std::size_t>(b + 1)];
            start += next_chunk_place - first[b];
        }
        std::copy(at, at + ranges, group_start);
        for (std::int64_t r = 0; r < n; ++r) {
            const unsigned char* row = slot + static_cast<std::size_t>(r * row_bytes);
            std::int64_t& to = at[cut.of(row)];
            std::memcpy(grouped + static_cast<std::size_t>(to * row_bytes), row,
                        static_cast<std::size_t>(row_bytes));
            ++to;
        }
        for (std::int64_t b = 0; b < ranges; ++b) {
            const std::int64_t from = group_start[b];
            const std::int64_t count = at[b] - from;
            if (count > 0 &&
                write_rows_at(job.output->file, first[b], count, row_bytes,
                              grouped + static_cast<std::size_t>(from * row_bytes)) != 0)
                unwritten = true;
        }
    });
    report.bytes_moved += 2 * rows * row_bytes;
    if (unread || unwritten || stopped) {
        report.failure = unread      ? OutOfCoreFailure::Read
                         : unwritten ? OutOfCoreFailure::Write
                                     : OutOfCoreFailure::Stopped;
        return Distribution::Failed;
    }
    // The counts are done with: their memory goes to the ranges' sorts.
    std::vector<std::int64_t>().swap(place);
    std::vector<std::int64_t>().swap(group_places);
    const int sorters = part_sort_threads(most_range_rows, space.sort_memory, threads);

    // Each range sorted in memory and checked, in turns between the two
    // halves of the area: while one range is sorted, the one before it is
    // written behind (RangeWriter).
    tell_phase(job.observer, JobPhase::Sort, rows * row_bytes);
    RangeWriter writer(job, row_bytes);
    for (std::int64_t b = 0; b < ranges; ++b) {
        if (stop_here()) {
            report.failure =
                writer.finish() != 0 ? OutOfCoreFailure::Write : OutOfCoreFailure::Stopped;
            return Distribution::Failed;
        }
        const std::int64_t first = range_first[static_cast<std::size_t>(b)];
        const std::int64_t count = range_first[static_cast<std::size_t>(b + 1)] - first;
        unsigned char* half = area + static_cast<std::size_t>(b % 2) *
                                         static_cast<std::size_t>(most_range_rows) *
                                         static_cast<std::size_t>(row_bytes);
        if (read_rows_at(job.output->file, first, count, row_bytes, half, threads) != 0) {
            report.failure =
                writer.finish() != 0 ? OutOfCoreFailure::Write : OutOfCoreFailure::Read;
            return Distribution::Failed;
        }
        // Any sort will do here (3): the radix sort, with no test of its
        // own for equal keys, since the check below makes it.
        radix_sort_rows(half, static_cast<std::size_t>(row_bytes), cut.key_offset, cut.codec, count,
                        sorters);
        ++report.parts;
        const bool distinct = strictly_ascending(half, count, row_bytes, cut, threads);
        // The range before is written by now, and kept.
        if (writer.finish() != 0) {
            report.failure = OutOfCoreFailure::Write;
            return Distribution::Failed;
        }
        if (!distinct)
            return Distribution::NotDistinct;
        writer.start(first, count, half);
        report.bytes_moved += 2 * count * row_bytes;
    }
    if (writer.finish() != 0) {
        report.failure = OutOfCoreFailure::Write;
        return Distribution::Failed;
    }
    report.distributed = true;
    return Distribution::Sorted;
}

template Distribution sort_by_distribution(const OutOfCoreJob&, DoubleKey, const DistributionSpace&,
                                           OutOfCoreReport&);
template Distribution sort_by_distribution(const OutOfCoreJob&, LongKey, const DistributionSpace&,
                                           OutOfCoreReport&);

} // namespace out_of_core

} // namespace zav_sort
