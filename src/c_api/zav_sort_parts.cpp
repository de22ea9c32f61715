// The C interface's pieces of a sort shared out among processes (the
// section "Parts of a sort shared out among processes" of zav_sort.h): each
// opens its files by name, works on one part (out_of_core/part_files.h) and
// maps the outcome to a status. No C++ exception leaves these functions.
#include "zav_sort.h"

#include "job/table_sort.h"
#include "out_of_core/part_files.h"
#include "platform/file_access.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <string>

using namespace zav_sort;
using namespace zav_sort::out_of_core;

namespace {

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

bool layout_of(int kind, std::int64_t columns, std::int64_t key_column, int descending,
               PartLayout& layout) {
    if ((kind != ZAV_SORT_DOUBLE && kind != ZAV_SORT_INT32) || columns <= 0 ||
        columns > std::numeric_limits<std::int32_t>::max() || key_column < 0 ||
        key_column >= columns)
        return false;
    layout.nsl = columns;
    layout.kc = key_column;
    layout.kind = kind == ZAV_SORT_DOUBLE ? ElementKind::Double : ElementKind::Long;
    layout.direction = descending != 0 ? Direction::Descending : Direction::Ascending;
    return true;
}

// The request of a part, its files open; a status when the part is not one.
struct OpenPart {
    PartRequest request;
    File source;
    File target;
};
int open_part(const zav_sort_part* part, OpenPart& open, zav_sort_part_result* result,
              bool with_target) {
    if (part == nullptr || part->source == nullptr || (with_target && part->target == nullptr) ||
        !layout_of(part->kind, part->columns, part->key_column, part->descending,
                   open.request.layout) ||
        part->lo < 0 || part->hi < part->lo - 1 || part->memory_budget < 0 || part->threads < 1)
        return ZAV_SORT_ERROR_ARGUMENT;
    open.request.lo = part->lo;
    open.request.hi = part->hi;
    open.request.budget = part->memory_budget;
    open.request.threads = part->threads > 256 ? 256 : part->threads;
    clear_system_error();
    open.source.reset(open_input_file(part->source));
    if (open.source == nullptr) {
        if (result != nullptr)
            result->system_error = last_system_error();
        return ZAV_SORT_ERROR_INPUT;
    }
    // Rows past the source's end are not a part of it.
    const std::int64_t end = measure_file(open.source.get());
    if (end < 0 || (part->hi + 1) * open.request.layout.row_bytes() > end)
        return ZAV_SORT_ERROR_ARGUMENT;
    open.request.source = open.source.get();
    if (!with_target)
        return ZAV_SORT_OK;
    open.target.reset(std::fopen(part->target, "r+b"));
    if (open.target == nullptr) {
        if (result != nullptr)
            result->system_error = last_system_error();
        return ZAV_SORT_ERROR_OUTPUT;
    }
    open.request.source = open.source.get();
    open.request.target = open.target.get();
    return ZAV_SORT_OK;
}

int status_of(const PartResult& done, zav_sort_part_result* result) {
    if (result != nullptr) {
        result->i = done.i;
        result->j = done.j;
        result->system_error = done.system_error;
    }
    switch (done.failure) {
    case OutOfCoreFailure::None:
        return ZAV_SORT_OK;
    case OutOfCoreFailure::Read:
        return ZAV_SORT_ERROR_INPUT;
    case OutOfCoreFailure::Write:
        return ZAV_SORT_ERROR_OUTPUT;
    case OutOfCoreFailure::Memory:
        return ZAV_SORT_ERROR_MEMORY;
    case OutOfCoreFailure::Stopped:
        return ZAV_SORT_ERROR_INTERNAL;
    }
    return ZAV_SORT_ERROR_INTERNAL;
}

// Runs `work` on the part with its files open; the source alone when
// `with_target` is false (the source is never opened for writing).
template <class Work>
int run_part(const zav_sort_part* part, zav_sort_part_result* result, Work work,
             bool with_target = true) {
    try {
        OpenPart open;
        const int status = open_part(part, open, result, with_target);
        if (status != ZAV_SORT_OK)
            return status;
        return work(open.request);
    } catch (const std::bad_alloc&) {
        return ZAV_SORT_ERROR_MEMORY;
    } catch (...) {
        return ZAV_SORT_ERROR_INTERNAL;
    }
}

// Copies `rows` rows of `row_bytes` from row `from_row` of `from` to row
// `to_row` of `to`, a few MiB at a time. Returns a status.
int copy_rows(std::FILE* from, std::int64_t from_row, std::FILE* to, std::int64_t to_row,
              std::int64_t rows, std::int64_t row_bytes, bool from_is_source) {
    const std::int64_t piece = std::max<std::int64_t>(1, (std::int64_t{4} << 20) / row_bytes);
    const std::int64_t buffer_rows = std::min(piece, std::max<std::int64_t>(rows, 1));
    TableBytes buffer = allocate_table_bytes(static_cast<std::size_t>(buffer_rows * row_bytes));
    if (buffer == nullptr)
        return ZAV_SORT_ERROR_MEMORY;
    for (std::int64_t done = 0; done < rows; done += buffer_rows) {
        const auto n = static_cast<std::size_t>(std::min(buffer_rows, rows - done) * row_bytes);
        if (read_file_at(from, (from_row + done) * row_bytes, buffer.get(), n) != 0)
            return from_is_source ? ZAV_SORT_ERROR_INPUT : ZAV_SORT_ERROR_OUTPUT;
        if (write_file_at(to, (to_row + done) * row_bytes, buffer.get(), n) != 0)
            return ZAV_SORT_ERROR_OUTPUT;
    }
    return ZAV_SORT_OK;
}

// The part sorted out of core by the tool's job: copied whole to `work`
// (or gathered there from `pieces`), sorted from there into `work`-out
// within the budget, copied back to its place in the target (checked for
// distinct keys when `distinct` is given); both work files are removed.
int sort_out_of_core_in(const PartRequest& request, const std::string& work,
                        zav_sort_part_result* result, const std::int64_t* pieces = nullptr,
                        std::int64_t piece_count = 0, int* distinct = nullptr) {
    const std::string sorted = work + "-out";
    struct Remove {
        const std::string& a;
        const std::string& b;
        ~Remove() {
            std::remove(a.c_str());
            std::remove(b.c_str());
        }
    } const remove{work, sorted};
    const std::int64_t row_bytes = request.layout.row_bytes();
    const std::int64_t rows = request.hi - request.lo + 1;
    int status = ZAV_SORT_OK;
    {
        File copy(std::fopen(work.c_str(), "wb"));
        if (copy == nullptr)
            status = ZAV_SORT_ERROR_OUTPUT;
        else if (pieces == nullptr)
            status = copy_rows(request.source, request.lo, copy.get(), 0, rows, row_bytes, true);
        else
            for (std::int64_t p = 0, at = 0; p < piece_count && status == ZAV_SORT_OK; ++p) {
                status = copy_rows(request.source, pieces[2 * p], copy.get(), at, pieces[2 * p + 1],
                                   row_bytes, true);
                at += pieces[2 * p + 1];
            }
        if (copy != nullptr && std::fclose(copy.release()) != 0 && status == ZAV_SORT_OK)
            status = ZAV_SORT_ERROR_OUTPUT;
    }
    if (status != ZAV_SORT_OK) {
        if (result != nullptr)
            result->system_error = last_system_error();
        return status;
    }
    const JobOutcome outcome = sort_table_file(
        work.c_str(), sorted.c_str(), request.layout.nsl, request.layout.kc,
        request.layout.kind == ElementKind::Long, request.layout.direction == Direction::Descending,
        request.threads, nullptr, std::max<std::int64_t>(request.budget, std::int64_t{1} << 21));
    if (!outcome.ok()) {
        if (result != nullptr)
            result->system_error = outcome.system_error;
        return outcome.failure == JobFailure::NoMemory ? ZAV_SORT_ERROR_MEMORY
                                                       : ZAV_SORT_ERROR_OUTPUT;
    }
    File back(open_input_file(sorted.c_str()));
    if (back == nullptr)
        status = ZAV_SORT_ERROR_OUTPUT;
    else if (distinct == nullptr)
        status = copy_rows(back.get(), 0, request.target, request.lo, rows, row_bytes, false);
    else {
        PartRequest from = request;
        from.source = back.get();
        from.lo = 0;
        from.hi = rows - 1;
        bool all_distinct = false;
        status = status_of(copy_checked(from, request.lo, all_distinct), nullptr);
        // A failed read here is one of the work file: the target's side.
        if (status == ZAV_SORT_ERROR_INPUT)
            status = ZAV_SORT_ERROR_OUTPUT;
        *distinct = all_distinct ? 1 : 0;
    }
    if (status != ZAV_SORT_OK && result != nullptr)
        result->system_error = last_system_error();
    return status;
}

} // namespace

extern "C" {

int zav_sort_part_step(const zav_sort_part* part, zav_sort_part_result* result) {
    return run_part(part, result, [&](const PartRequest& request) {
        return status_of(step_part(request), result);
    });
}

int zav_sort_part_sort(const zav_sort_part* part, const char* work, zav_sort_part_result* result) {
    return run_part(part, result, [&](const PartRequest& request) -> int {
        const std::int64_t rows = request.hi - request.lo + 1;
        const std::int64_t row_bytes = request.layout.row_bytes();
        if (rows <= 1 || part_fits(rows, row_bytes, request.budget))
            return status_of(sort_part(request), result);
        if (work == nullptr)
            return ZAV_SORT_ERROR_ARGUMENT;
        return sort_out_of_core_in(request, work, result);
    });
}

int zav_sort_part_copy(const zav_sort_part* part, zav_sort_part_result* result) {
    return run_part(part, result, [&](const PartRequest& request) {
        return status_of(copy_part(request), result);
    });
}

void zav_sort_part_stop_blocks(int64_t rows, int64_t* blocks, int64_t* block_rows) {
    const StopBlocks geometry = stop_blocks(rows);
    if (blocks != nullptr)
        *blocks = geometry.blocks;
    if (block_rows != nullptr)
        *block_rows = geometry.block_rows;
}

int zav_sort_part_count_stops(const zav_sort_part* part, int64_t first, int64_t count,
                              int64_t* left, int64_t* right) {
    if (left == nullptr || right == nullptr || first < 0 || count < 0)
        return ZAV_SORT_ERROR_ARGUMENT;
    return run_part(
        part, nullptr,
        [&](const PartRequest& request) {
            return status_of(count_stops(request, first, count, left, right), nullptr);
        },
        false);
}

int zav_sort_part_find_stop(const zav_sort_part* part, int left_side, int64_t from, int64_t seen,
                            int64_t rank, int64_t* position) {
    if (position == nullptr)
        return ZAV_SORT_ERROR_ARGUMENT;
    return run_part(
        part, nullptr,
        [&](const PartRequest& request) {
            std::int64_t found = -1;
            const int status =
                status_of(find_stop(request, left_side != 0, from, seen, rank, found), nullptr);
            *position = found;
            return status;
        },
        false);
}

int zav_sort_part_share(const zav_sort_part* part, int64_t left_from, int64_t left_end,
                        int64_t right_from, int64_t right_end, int64_t pairs) {
    return run_part(part, nullptr, [&](const PartRequest& request) -> int {
        if (left_from < request.lo || left_end < left_from || right_from > request.hi ||
            right_end > right_from || left_end > right_end + 1 || pairs < 0)
            return ZAV_SORT_ERROR_ARGUMENT;
        return status_of(exchange_share(request, left_from, left_end, right_from, right_end, pairs),
                         nullptr);
    });
}

int zav_sort_part_finish_step(const zav_sort_part* part, int64_t last_left, int64_t last_right,
                              zav_sort_part_result* result) {
    return run_part(part, result, [&](const PartRequest& request) -> int {
        if (last_left < request.lo || last_right > request.hi || last_left >= last_right)
            return ZAV_SORT_ERROR_ARGUMENT;
        return status_of(finish_team_step(request, last_left, last_right), result);
    });
}

int zav_sort_part_fits(int kind, int64_t columns, int64_t rows, int64_t memory_budget) {
    PartLayout layout;
    if (!layout_of(kind, columns, 0, 0, layout) || rows < 0)
        return 0;
    return part_fits(rows, layout.row_bytes(), memory_budget) ? 1 : 0;
}

int zav_sort_part_leeway(int64_t rows) {
    return part_leeway(rows);
}

int zav_sort_part_leeway_after(int leeway, int64_t lo, int64_t hi, int64_t i, int64_t j) {
    return part_leeway_after(leeway, lo, hi, i, j);
}

int zav_sort_part_takes_tree(int leeway, int64_t rows) {
    return part_takes_tree(leeway, rows) ? 1 : 0;
}

int zav_sort_part_splitters(const zav_sort_part* part, int64_t ranges, uint64_t* splitters,
                            int* distinct) {
    if (splitters == nullptr || distinct == nullptr || ranges < 1 ||
        ranges > std::numeric_limits<std::int32_t>::max())
        return ZAV_SORT_ERROR_ARGUMENT;
    *distinct = 0;
    return run_part(
        part, nullptr,
        [&](const PartRequest& request) -> int {
            if (request.hi < request.lo)
                return ZAV_SORT_ERROR_ARGUMENT;
            bool found = false;
            const PartResult done = choose_part_splitters(request, ranges, splitters, found);
            if (done.failure == OutOfCoreFailure::Stopped)
                return ZAV_SORT_ERROR_ARGUMENT; // fewer rows than ranges
            *distinct = found ? 1 : 0;
            return status_of(done, nullptr);
        },
        false);
}

int zav_sort_part_group(const zav_sort_part* part, const uint64_t* splitters, int64_t ranges,
                        int64_t* counts) {
    if (counts == nullptr || ranges < 1 || ranges > std::numeric_limits<std::int32_t>::max() ||
        (ranges > 1 && splitters == nullptr))
        return ZAV_SORT_ERROR_ARGUMENT;
    return run_part(part, nullptr, [&](const PartRequest& request) {
        return status_of(group_part(request, splitters, ranges, counts), nullptr);
    });
}

int zav_sort_part_sort_range(const zav_sort_part* part, const int64_t* pieces, int64_t piece_count,
                             const char* work, int* distinct, zav_sort_part_result* result) {
    if (distinct == nullptr || piece_count < 0 || (piece_count > 0 && pieces == nullptr))
        return ZAV_SORT_ERROR_ARGUMENT;
    *distinct = 0;
    return run_part(part, result, [&](const PartRequest& request) -> int {
        const std::int64_t rows = request.hi - request.lo + 1;
        const std::int64_t source_rows = measure_file(request.source) / request.layout.row_bytes();
        std::int64_t gathered = 0;
        for (std::int64_t p = 0; p < piece_count; ++p) {
            if (pieces[2 * p] < 0 || pieces[2 * p + 1] < 0 ||
                pieces[2 * p] + pieces[2 * p + 1] > source_rows)
                return ZAV_SORT_ERROR_ARGUMENT;
            gathered += pieces[2 * p + 1];
        }
        if (gathered != rows)
            return ZAV_SORT_ERROR_ARGUMENT;
        if (part_fits(rows, request.layout.row_bytes(), request.budget)) {
            bool found = false;
            const int status = status_of(sort_range(request, pieces, piece_count, found), result);
            *distinct = found ? 1 : 0;
            return status;
        }
        if (work == nullptr)
            return ZAV_SORT_ERROR_ARGUMENT;
        return sort_out_of_core_in(request, work, result, pieces, piece_count, distinct);
    });
}
}
