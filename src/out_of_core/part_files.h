// The work on one part of a table from one file to another, for a sort
// whose parts are shared out among processes that see the same files: one
// step of the procedure on a part, a part sorted in memory, and rows copied
// as they are. Each reads its part from a source file that it never writes
// and writes the part's rows, and only those, at their places in a target
// file, so that a piece of work that is run again (its process died) reads
// what it read the first time and writes the same bytes.
//
// Why the bytes are those of the procedure: see part_files.cpp.
#pragma once

#include "engine/value_table.h"
#include "out_of_core/out_of_core_sort.h"

#include <cstdint>
#include <cstdio>

namespace zav_sort {
namespace out_of_core {

// The table's shape and order.
struct PartLayout {
    std::int64_t nsl = 1;
    std::int64_t kc = 0;
    ElementKind kind = ElementKind::Double;
    Direction direction = Direction::Ascending;
    std::int64_t row_bytes() const { return nsl * element_width(kind); }
};

// Rows lo..hi of `source`, to be put at the same places of `target`.
struct PartRequest {
    std::FILE* source = nullptr;
    std::FILE* target = nullptr;
    PartLayout layout;
    std::int64_t lo = 0;
    std::int64_t hi = -1;
    std::int64_t budget = 0; // bytes the work may keep in memory
    int threads = 1;
};

// How a piece of work ended; a step also gives the parts it left, lo..j
// and i..hi (the rows between them hold the pivot's key and are final).
struct PartResult {
    OutOfCoreFailure failure = OutOfCoreFailure::None;
    int system_error = 0;
    std::int64_t i = 0;
    std::int64_t j = -1;
};

// One step of the procedure on the part, its pivot the key of the middle
// row, through a window of rows at each end of the part in memory.
PartResult step_part(const PartRequest& request);

// Whether a part of `rows` rows is sorted in memory within `budget`: as a
// part of the sort out of core, it takes at most ten elevenths of the
// budget, and its sort the rest as working memory.
bool part_fits(std::int64_t rows, std::int64_t row_bytes, std::int64_t budget);

// Sorts the part in memory with the procedure's bytes; the part must fit
// the budget (part_fits), else Memory.
PartResult sort_part(const PartRequest& request);

// Copies the part's rows as they are.
PartResult copy_part(const PartRequest& request);

// A step of a large part shared out among several pieces of work as the
// team step of the sort in memory shares it (sort/parallel_partition.h),
// its pivot the key of the part's middle row: the stops counted in the
// blocks of sort_engine::StopCounts for the part (`blocks` of `block_rows`
// rows), the stop of a rank found within its block, the exchanges of one
// share, and the rest of the step from the last sure pair.
struct StopBlocks {
    std::int64_t blocks = 0;
    std::int64_t block_rows = 1;
};
StopBlocks stop_blocks(std::int64_t rows);
// Counts the stops of blocks first..first+count-1 of the part into left[k]
// and right[k] (k from 0).
PartResult count_stops(const PartRequest& part, std::int64_t first, std::int64_t count,
                       std::int64_t* left, std::int64_t* right);
// The stop of rank `rank` on the left (counted from lo) or on the right
// (counted from hi), scanning from row `from` up (left) or down (right),
// with `seen` the rank of the first stop met there.
PartResult find_stop(const PartRequest& part, bool left, std::int64_t from, std::int64_t seen,
                     std::int64_t rank, std::int64_t& position);
// The `pairs` exchanges of a share: the left stops from left_from up to
// left_end-1 with the right stops from right_from down to right_end+1, in
// the order of the plain scans; both regions are written to the target.
PartResult exchange_share(const PartRequest& part, std::int64_t left_from, std::int64_t left_end,
                          std::int64_t right_from, std::int64_t right_end, std::int64_t pairs);
// The last sure pair exchanged and the plain step between it; the rows
// last_left..last_right are written to the target, and i, j are the step's.
PartResult finish_team_step(const PartRequest& part, std::int64_t last_left,
                            std::int64_t last_right);

// The leeway of a part of `rows` rows, as the sort out of core gives it,
// the leeway left after a step of lo..hi that left lo..j and i..hi, and
// whether a part whose leeway is spent switches to tree-driven steps.
int part_leeway(std::int64_t rows);
int part_leeway_after(int leeway, std::int64_t lo, std::int64_t hi, std::int64_t i, std::int64_t j);
bool part_takes_tree(int leeway, std::int64_t rows);

} // namespace out_of_core
} // namespace zav_sort

namespace zav_sort {
namespace out_of_core {

// The distribution of a table of distinct keys shared out among pieces
// (part_files.cpp, 6 to 9): splitters from a sample of the part's keys, the
// rows of each chunk of the table grouped by their range of keys, and each
// range sorted from its groups and checked. Keys are the recoded keys of
// sort/key_codec.h (their "<" is the sort's order), widened to 64 bits.

// `ranges` - 1 splitters from a sample of the keys of rows lo..hi of the
// source, in `splitters`; `distinct` false when the sample holds two equal
// keys (and so does the table), the splitters then unset.
PartResult choose_part_splitters(const PartRequest& part, std::int64_t ranges,
                                 std::uint64_t* splitters, bool& distinct);

// The range of keys of a key: the number of splitters at or below it.
std::int64_t range_of(std::uint64_t key, const std::uint64_t* splitters, std::int64_t count);

// Rows lo..hi of the source (a chunk of the table) written to the same rows
// of the target grouped by range, range after range, each group in the
// chunk's order; counts[b] gets the rows of range b (`ranges` of them).
PartResult group_part(const PartRequest& part, const std::uint64_t* splitters, std::int64_t ranges,
                      std::int64_t* counts);

// A range's rows gathered from `pieces` of the source (`piece_count` pairs of
// first row and row count, `hi` - `lo` + 1 rows in all), sorted in memory
// and written to rows lo..hi of the target when each key is before the
// next; `distinct` false when two are equal (nothing is written then). The
// range must fit the budget (part_fits), else Memory.
PartResult sort_range(const PartRequest& range, const std::int64_t* pieces,
                      std::int64_t piece_count, bool& distinct);

// Rows lo..hi of the source, sorted, copied to rows `to_row`.. of the target
// while each key is checked to be before the next; `distinct` false when
// two are equal (the copy then stops there).
PartResult copy_checked(const PartRequest& part, std::int64_t to_row, bool& distinct);

} // namespace out_of_core
} // namespace zav_sort
