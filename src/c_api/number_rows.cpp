#include "c_api/number_rows.h"

#include "engine/fast_sort.h"
#include "engine/number_kind.h"
#include "job/job_plan.h"

#include <cerrno>
#include <limits>
#include <new>

namespace zav_sort {

namespace {

bool number_kind_of(int kind, NumberKind& number_kind) {
    switch (kind) {
    case ZAV_SORT_INT8:
        number_kind = NumberKind::Int8;
        return true;
    case ZAV_SORT_INT16:
        number_kind = NumberKind::Int16;
        return true;
    case ZAV_SORT_INT64:
        number_kind = NumberKind::Int64;
        return true;
    case ZAV_SORT_UINT8:
        number_kind = NumberKind::UInt8;
        return true;
    case ZAV_SORT_UINT16:
        number_kind = NumberKind::UInt16;
        return true;
    case ZAV_SORT_UINT32:
        number_kind = NumberKind::UInt32;
        return true;
    case ZAV_SORT_UINT64:
        number_kind = NumberKind::UInt64;
        return true;
    case ZAV_SORT_FLOAT32:
        number_kind = NumberKind::Float32;
        return true;
    default:
        return false;
    }
}

// Whether the shape fits: counts of signed 64-bit numbers whose bytes the
// address space can hold.
bool number_shape_fits(std::int64_t rows, std::int64_t columns, std::int64_t key_column,
                       std::int64_t width) {
    if (rows < 0 || columns <= 0 || key_column < 0 || key_column >= columns)
        return false;
    const std::int64_t most = std::numeric_limits<std::int64_t>::max() / width;
    if (rows > 0 && columns > most / rows)
        return false;
    return static_cast<std::uint64_t>(rows * columns * width) <=
           std::numeric_limits<std::size_t>::max();
}

} // namespace

bool sorted_as_number_kind(int kind) {
    NumberKind ignored;
    return number_kind_of(kind, ignored);
}

int sort_rows_of_number_kind(void* data, std::int64_t rows, const zav_sort_options& options,
                             int& system_error) {
    system_error = 0;
    NumberKind kind;
    if (!number_kind_of(options.kind, kind) ||
        !number_shape_fits(rows, options.columns, options.key_column, number_width(kind)) ||
        options.threads < 0 || (data == nullptr && rows > 0))
        return ZAV_SORT_ERROR_ARGUMENT;
    const std::int64_t row_bytes = options.columns * number_width(kind);
    const auto cancelled = [&] {
        return options.cancel != nullptr && options.cancel(options.context) != 0;
    };
    const auto progress = [&](std::int64_t done) {
        if (options.progress != nullptr)
            options.progress(options.context, ZAV_SORT_PHASE_SORT, done, rows * row_bytes);
    };
    progress(0);
    if (cancelled())
        return ZAV_SORT_CANCELLED;
    try {
        unsigned char* base = static_cast<unsigned char*>(data);
        SortTuning tuning;
        tuning.scratch_cap = options.memory_budget;
        RowOrder order;
        const Direction direction =
            options.descending != 0 ? Direction::Descending : Direction::Ascending;
        if (rows >= 2) {
            if (fast_sort_numbers(base, kind, rows, options.columns, options.key_column, direction,
                                  plan_threads(options.threads).sort, order, tuning) < 0) {
                system_error = ENOMEM;
                return ZAV_SORT_ERROR_MEMORY;
            }
            // Rows sorted through entries are still where they were: a
            // cancel now leaves them.
            if (order.rows > 0 && cancelled())
                return ZAV_SORT_CANCELLED;
            if (apply_order_to_rows(base, static_cast<std::size_t>(row_bytes), order) < 0) {
                system_error = ENOMEM;
                return ZAV_SORT_ERROR_MEMORY;
            }
        }
        progress(rows * row_bytes);
        return ZAV_SORT_OK;
    } catch (const std::bad_alloc&) {
        system_error = ENOMEM;
        return ZAV_SORT_ERROR_MEMORY;
    } catch (...) {
        return ZAV_SORT_ERROR_INTERNAL;
    }
}

} // namespace zav_sort
