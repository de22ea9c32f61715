#include "engine/row_moves.h"

#include "platform/parallel.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace zav_sort {

namespace {

// Positions are counted and marked in chunks of this many, a task each.
constexpr std::int64_t chunk_rows = std::int64_t{1} << 15;
// Segments are walked in tasks of this many marks.
constexpr std::int64_t marks_per_task = 256;
// Fewer rows than this are moved by following their cycles one by one: the
// rounds would cost more than they save.
constexpr std::int64_t least_shared_rows = std::int64_t{1} << 14;
// The first round marks at most one unplaced position in this many: on a
// random order the segments are then long enough to cost little in copies
// aside, and nearly every row is placed in that round. Later rounds mark as
// many as the memory holds, for orders of many short cycles.
constexpr std::int64_t first_spacing = 32;

// A hint that `place` is about to be read and written.
void fetch_ahead(const void* place) {
#if defined(__GNUC__)
    __builtin_prefetch(place, 1);
#else
    (void)place;
#endif
}

bool placed(const OrderEntry* entries, std::int64_t k) {
    return entries[k].row == static_cast<std::uint64_t>(k);
}

unsigned char* row_at(unsigned char* base, std::size_t row_bytes, std::int64_t k) {
    return base + static_cast<std::size_t>(k) * row_bytes;
}

// Follows each cycle once through one held row; a placed row is marked by
// pointing its entry at itself.
int follow_cycles(unsigned char* base, std::size_t row_bytes, OrderEntry* entries,
                  std::int64_t rows) {
    std::unique_ptr<unsigned char[]> held(new (std::nothrow) unsigned char[row_bytes]);
    if (held == nullptr)
        return -1;
    for (std::int64_t start = 0; start < rows; ++start) {
        if (placed(entries, start))
            continue;
        std::memcpy(held.get(), row_at(base, row_bytes, start), row_bytes);
        std::int64_t k = start;
        for (;;) {
            const std::int64_t source = static_cast<std::int64_t>(entries[k].row);
            entries[k].row = static_cast<std::uint64_t>(k);
            if (source == start) {
                std::memcpy(row_at(base, row_bytes, k), held.get(), row_bytes);
                break;
            }
            std::memcpy(row_at(base, row_bytes, k), row_at(base, row_bytes, source), row_bytes);
            k = source;
        }
    }
    return 0;
}

// The rounds of the shared moves. An entry's key is 0 for an unplaced
// position that is not marked and its slot in `held` plus 1 for a marked
// one; the marks of a round stay, since its segments place every marked
// position, and a placed position is never a source again.
struct SharedMoves {
    unsigned char* base;
    std::size_t row_bytes;
    OrderEntry* entries;
    std::int64_t rows;
    int threads;
    unsigned char* held; // room for most_marks rows
    std::int64_t most_marks;
    std::int64_t* unplaced; // of each chunk, then the count before it
    std::int64_t* marks;    // the position of each slot

    std::int64_t chunks() const { return (rows + chunk_rows - 1) / chunk_rows; }

    // Counts the unplaced positions of each chunk; the first count also
    // clears the keys, which the sort no longer needs.
    std::int64_t count_unplaced(bool clear_keys) {
        for_each_task(threads, chunks(), [&](std::int64_t c) {
            const std::int64_t end = std::min(rows, (c + 1) * chunk_rows);
            std::int64_t count = 0;
            for (std::int64_t k = c * chunk_rows; k < end; ++k) {
                if (clear_keys)
                    entries[k].key = 0;
                count += placed(entries, k) ? 0 : 1;
            }
            unplaced[c] = count;
        });
        std::int64_t total = 0;
        for (std::int64_t c = 0; c < chunks(); ++c) {
            const std::int64_t own = unplaced[c];
            unplaced[c] = total;
            total += own;
        }
        return total;
    }

    // Marks the unplaced positions whose rank among them is a multiple of
    // `spacing` and copies their rows aside; returns the marks.
    std::int64_t mark(std::int64_t total, std::int64_t spacing) {
        for_each_task(threads, chunks(), [&](std::int64_t c) {
            const std::int64_t end = std::min(rows, (c + 1) * chunk_rows);
            std::int64_t rank = unplaced[c];
            std::int64_t next = (rank + spacing - 1) / spacing * spacing;
            for (std::int64_t k = c * chunk_rows; k < end; ++k) {
                if (placed(entries, k))
                    continue;
                if (rank == next) {
                    const std::int64_t slot = rank / spacing;
                    entries[k].key = static_cast<std::uint64_t>(slot + 1);
                    marks[slot] = k;
                    std::memcpy(held + static_cast<std::size_t>(slot) * row_bytes,
                                row_at(base, row_bytes, k), row_bytes);
                    next += spacing;
                }
                ++rank;
            }
        });
        return (total + spacing - 1) / spacing;
    }

    // Takes position k one step along its segment: k takes the row of its
    // source, which is the next position of the segment, or, when the source
    // is marked, the source's row from the copy aside, which ends the
    // segment (-1). The next step's entry and row are fetched ahead.
    std::int64_t step(std::int64_t k) const {
        const std::int64_t source = static_cast<std::int64_t>(entries[k].row);
        entries[k].row = static_cast<std::uint64_t>(k);
        const std::uint64_t slot = entries[source].key;
        unsigned char* target = row_at(base, row_bytes, k);
        if (slot != 0) {
            std::memcpy(target, held + static_cast<std::size_t>(slot - 1) * row_bytes, row_bytes);
            return -1;
        }
        const std::uint64_t after = entries[source].row;
        fetch_ahead(entries + after);
        fetch_ahead(row_at(base, row_bytes, static_cast<std::int64_t>(after)));
        std::memcpy(target, row_at(base, row_bytes, source), row_bytes);
        return source;
    }

    // Walks the segments of marks first..end-1, several at a time, so that
    // the waits for their memory overlap.
    void walk_segments_of(std::int64_t first, std::int64_t end) const {
        constexpr int walkers = 8;
        std::int64_t at[walkers];
        int active = 0;
        std::int64_t next = first;
        while (next < end && active < walkers)
            at[active++] = marks[next++];
        while (active > 0) {
            for (int w = 0; w < active;) {
                at[w] = step(at[w]);
                if (at[w] >= 0) {
                    ++w;
                } else if (next < end) {
                    at[w++] = marks[next++];
                } else {
                    at[w] = at[--active];
                }
            }
        }
    }

    void walk_segments(std::int64_t count) {
        for_each_task(threads, (count + marks_per_task - 1) / marks_per_task, [&](std::int64_t t) {
            walk_segments_of(t * marks_per_task, std::min(count, (t + 1) * marks_per_task));
        });
    }

    void run() {
        bool first = true;
        for (;;) {
            const std::int64_t total = count_unplaced(first);
            if (total == 0)
                return;
            std::int64_t spacing = (total + most_marks - 1) / most_marks;
            if (first)
                spacing = std::max(spacing, first_spacing);
            walk_segments(mark(total, spacing));
            first = false;
        }
    }
};

} // namespace

int move_rows_into_order(unsigned char* base, std::size_t row_bytes, OrderEntry* entries,
                         std::int64_t rows, int threads, std::size_t memory) {
    // Each mark holds its row aside and its position in the list of marks.
    const std::int64_t most_marks = std::min<std::int64_t>(
        static_cast<std::int64_t>(memory / (row_bytes + sizeof(std::int64_t))), rows);
    if (rows < least_shared_rows || most_marks < rows / 32)
        return follow_cycles(base, row_bytes, entries, rows);
    const std::int64_t chunks = (rows + chunk_rows - 1) / chunk_rows;
    TableBytes held = allocate_table_bytes(static_cast<std::size_t>(most_marks) * row_bytes);
    std::unique_ptr<std::int64_t[]> marks(new (std::nothrow)
                                              std::int64_t[static_cast<std::size_t>(most_marks)]);
    std::unique_ptr<std::int64_t[]> unplaced(new (std::nothrow)
                                                 std::int64_t[static_cast<std::size_t>(chunks)]);
    if (held == nullptr || marks == nullptr || unplaced == nullptr)
        return follow_cycles(base, row_bytes, entries, rows);
    SharedMoves moves{base,       row_bytes,  entries,        rows,       threads,
                      held.get(), most_marks, unplaced.get(), marks.get()};
    moves.run();
    return 0;
}

} // namespace zav_sort
