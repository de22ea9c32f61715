// The C interface of the table engine (include/zav_sort.h): checks the
// arguments, runs the engine's entry points without printing anything, and
// turns their outcome into a status code. No exception leaves a function.
#include "zav_sort.h"

#include "c_api/number_rows.h"
#include "engine/fast_sort.h"
#include "engine/value_table.h"
#include "job/table_file.h"
#include "job/table_sort.h"

#include <limits>
#include <new>
#include <utility>

using namespace zav_sort;

namespace {

bool kind_of(int kind, ElementKind& element_kind) {
    if (kind == ZAV_SORT_DOUBLE)
        element_kind = ElementKind::Double;
    else if (kind == ZAV_SORT_INT32)
        element_kind = ElementKind::Long;
    else
        return false;
    return true;
}

// Whether the shape fits the engine: counts of signed 64-bit elements whose
// bytes the address space can hold.
bool shape_fits(std::int64_t rows, std::int64_t columns, std::int64_t key_column,
                ElementKind kind) {
    if (rows < 0 || columns <= 0 || key_column < 0 || key_column >= columns)
        return false;
    const std::int64_t width = element_width(kind);
    const std::int64_t most = std::numeric_limits<std::int64_t>::max() / width;
    if (rows > 0 && columns > most / rows)
        return false;
    return static_cast<std::uint64_t>(rows * columns * width) <=
           std::numeric_limits<std::size_t>::max();
}

// The engine sorts a ValueTable, which owns its bytes; this one borrows the
// caller's buffer and gives it back, on every path, instead of freeing it.
struct BorrowedTable {
    ValueTable table;
    BorrowedTable() = default;
    BorrowedTable(const BorrowedTable&) = delete;
    BorrowedTable& operator=(const BorrowedTable&) = delete;
    ~BorrowedTable() { (void)table.data.release(); }
};

void tell_final_rows(void* context, std::int64_t lo, std::int64_t hi) {
    const auto* told = static_cast<const std::pair<zav_sort_final_rows_fn, void*>*>(context);
    told->first(told->second, lo, hi);
}

int sort_rows(void* data, ElementKind kind, std::int64_t rows, std::int64_t columns,
              std::int64_t key_column, int descending, int threads, std::size_t budget,
              zav_sort_final_rows_fn final_rows, void* final_rows_context) {
    if (rows < 2)
        return ZAV_SORT_OK;
    BorrowedTable borrowed;
    ValueTable& table = borrowed.table;
    table.data.reset(static_cast<unsigned char*>(data));
    table.count = rows * columns;
    table.kind = kind;
    const std::pair<zav_sort_final_rows_fn, void*> told{final_rows, final_rows_context};
    // A caller told of final rows is taken to write them out, so the sort
    // leaves it a core as it leaves the tool's writer one.
    const FinalRows final{final_rows != nullptr ? const_cast<void*>(static_cast<const void*>(&told))
                                                : nullptr,
                          final_rows != nullptr ? &tell_final_rows : nullptr,
                          final_rows != nullptr ? writer_threads() : 0};
    SortTuning tuning;
    tuning.memory_budget = budget;
    RowOrder order;
    const Direction direction = descending != 0 ? Direction::Descending : Direction::Ascending;
    int status =
        fast_sort_table(table, columns, key_column, direction, threads, order, tuning, final) < 0
            ? ZAV_SORT_ERROR_MEMORY
            : ZAV_SORT_OK;
    if (status == ZAV_SORT_OK && apply_row_order(table, columns, order) < 0)
        status = ZAV_SORT_ERROR_MEMORY;
    return status;
}

// The status code of a job's outcome.
int status_of(const JobOutcome& outcome) {
    switch (outcome.failure) {
    case JobFailure::None:
        return ZAV_SORT_OK;
    case JobFailure::InputOpen:
    case JobFailure::ReadFailed:
        return ZAV_SORT_ERROR_INPUT;
    case JobFailure::OutputOpen:
    case JobFailure::OutputIsTerminal:
    case JobFailure::WriteFailed:
        return ZAV_SORT_ERROR_OUTPUT;
    case JobFailure::OutputIsInput:
        return ZAV_SORT_ERROR_SAME_FILE;
    case JobFailure::OutputBusy:
        return ZAV_SORT_ERROR_BUSY;
    case JobFailure::BadFormat:
    case JobFailure::Shape:
        return ZAV_SORT_ERROR_FORMAT;
    case JobFailure::NoMemory:
        return ZAV_SORT_ERROR_MEMORY;
    case JobFailure::Stopped: // the library's jobs are never asked to stop
        break;
    }
    return ZAV_SORT_ERROR_INTERNAL;
}

int sort_file(const char* input, const char* output, ElementKind kind, std::int64_t columns,
              std::int64_t key_column, int descending, int threads) {
    // The job compares the open output with the open input, whatever their
    // names, and refuses them when they are one file.
    return status_of(sort_table_file(input, output, columns, key_column,
                                     kind == ElementKind::Long ? 1 : 0, descending, threads));
}

} // namespace

extern "C" {

const char* zav_sort_version(void) {
    return ZAV_SORT_VERSION;
}

const char* zav_sort_status_text(int status) {
    switch (status) {
    case ZAV_SORT_OK:
        return "success";
    case ZAV_SORT_ERROR_ARGUMENT:
        return "invalid argument";
    case ZAV_SORT_ERROR_MEMORY:
        return "not enough memory";
    case ZAV_SORT_ERROR_INPUT:
        return "the input file cannot be read";
    case ZAV_SORT_ERROR_FORMAT:
        return "the input file's size is not a whole number of rows";
    case ZAV_SORT_ERROR_OUTPUT:
        return "the output file cannot be written";
    case ZAV_SORT_ERROR_SAME_FILE:
        return "input and output are the same file";
    case ZAV_SORT_ERROR_INTERNAL:
        return "internal error";
    case ZAV_SORT_ERROR_BUSY:
        return "another job is writing the output file";
    default:
        return "unknown status";
    }
}

int zav_sort_rows(void* data, int kind, int64_t rows, int64_t columns, int64_t key_column,
                  int descending, int threads, size_t memory_budget,
                  zav_sort_final_rows_fn final_rows, void* final_rows_context) {
    if (sorted_through_wide_keys(kind))
        return sort_rows_of_number_kind(data, kind, rows, columns, key_column, descending, threads,
                                        memory_budget);
    ElementKind element_kind;
    if (!kind_of(kind, element_kind) || !shape_fits(rows, columns, key_column, element_kind) ||
        threads < 0 || (data == nullptr && rows > 0))
        return ZAV_SORT_ERROR_ARGUMENT;
    try {
        return sort_rows(data, element_kind, rows, columns, key_column, descending, threads,
                         memory_budget, final_rows, final_rows_context);
    } catch (const std::bad_alloc&) {
        return ZAV_SORT_ERROR_MEMORY;
    } catch (...) {
        return ZAV_SORT_ERROR_INTERNAL;
    }
}

int zav_sort_file(const char* input, const char* output, int kind, int64_t columns,
                  int64_t key_column, int descending, int threads) {
    ElementKind element_kind;
    if (input == nullptr || output == nullptr || !kind_of(kind, element_kind) || columns <= 0 ||
        columns > std::numeric_limits<std::int32_t>::max() || key_column < 0 ||
        key_column >= columns || threads < 0)
        return ZAV_SORT_ERROR_ARGUMENT;
    try {
        return sort_file(input, output, element_kind, columns, key_column, descending, threads);
    } catch (const std::bad_alloc&) {
        return ZAV_SORT_ERROR_MEMORY;
    } catch (...) {
        return ZAV_SORT_ERROR_INTERNAL;
    }
}
}
