#include "c_api/number_rows.h"

#include "zav_sort.h"

#include "engine/fast_sort.h"
#include "engine/number_kind.h"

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

bool sorted_through_wide_keys(int kind) {
    NumberKind ignored;
    return number_kind_of(kind, ignored);
}

int sort_rows_of_number_kind(void* data, int kind, std::int64_t rows, std::int64_t columns,
                             std::int64_t key_column, int descending, int threads,
                             std::size_t memory_budget) {
    NumberKind number_kind;
    if (!number_kind_of(kind, number_kind) ||
        !number_shape_fits(rows, columns, key_column, number_width(number_kind)) || threads < 0 ||
        (data == nullptr && rows > 0))
        return ZAV_SORT_ERROR_ARGUMENT;
    if (rows < 2)
        return ZAV_SORT_OK;
    try {
        unsigned char* base = static_cast<unsigned char*>(data);
        const std::size_t row_bytes = static_cast<std::size_t>(columns * number_width(number_kind));
        SortTuning tuning;
        tuning.memory_budget = memory_budget;
        RowOrder order;
        const Direction direction = descending != 0 ? Direction::Descending : Direction::Ascending;
        if (fast_sort_numbers(base, number_kind, rows, columns, key_column, direction, threads,
                              order, tuning) < 0 ||
            apply_order_to_rows(base, row_bytes, order) < 0)
            return ZAV_SORT_ERROR_MEMORY;
        return ZAV_SORT_OK;
    } catch (const std::bad_alloc&) {
        return ZAV_SORT_ERROR_MEMORY;
    } catch (...) {
        return ZAV_SORT_ERROR_INTERNAL;
    }
}

} // namespace zav_sort
