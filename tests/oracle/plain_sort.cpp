#include "plain_sort.h"

#include "platform/byte_order.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

namespace zav_sort {

namespace {

// The "before" relations. A NaN is never before anything and every number is
// before a NaN, so NaN keys gather at the end of the table in both directions.
struct DoubleAscending {
    using Key = double;
    static double load(const unsigned char* place) { return load_double(place); }
    static bool before(double x, double y) { return x < y || (!std::isnan(x) && std::isnan(y)); }
};
struct DoubleDescending {
    using Key = double;
    static double load(const unsigned char* place) { return load_double(place); }
    static bool before(double x, double y) { return x > y || (!std::isnan(x) && std::isnan(y)); }
};
struct LongAscending {
    using Key = std::int32_t;
    static std::int32_t load(const unsigned char* place) { return load_long(place); }
    static bool before(std::int32_t x, std::int32_t y) { return x < y; }
};
struct LongDescending {
    using Key = std::int32_t;
    static std::int32_t load(const unsigned char* place) { return load_long(place); }
    static bool before(std::int32_t x, std::int32_t y) { return x > y; }
};

// Every kind of number: integers by their value, floats as doubles are.
template <class T, bool Ascending> struct NumberOrder {
    using Key = T;
    using Bits = std::conditional_t<
        sizeof(T) == 1, std::uint8_t,
        std::conditional_t<sizeof(T) == 2, std::uint16_t,
                           std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
    static T load(const unsigned char* place) { return std::bit_cast<T>(load_le<Bits>(place)); }
    static bool before(T x, T y) {
        const bool by_value = Ascending ? x < y : y < x;
        if constexpr (std::is_floating_point_v<T>)
            return by_value || (!std::isnan(x) && std::isnan(y));
        return by_value;
    }
};

// The rows of `row_bytes` bytes at `base`, each keyed at `key_offset`.
template <class Order> struct RowSorter {
    using Key = typename Order::Key;

    unsigned char* base;
    std::size_t row_bytes;
    std::size_t key_offset;
    unsigned char* row_buffer;

    unsigned char* row(std::int64_t r) const {
        return base + static_cast<std::size_t>(r) * row_bytes;
    }
    Key key(std::int64_t r) const { return Order::load(row(r) + key_offset); }
    void swap(std::int64_t a, std::int64_t b) const {
        std::memcpy(row_buffer, row(a), row_bytes);
        std::memcpy(row(a), row(b), row_bytes);
        std::memcpy(row(b), row_buffer, row_bytes);
    }

    // One partition step after another. The smaller part is sorted by a
    // recursive call and the larger one by the next turn of the loop, so the
    // depth stays below log2(rows); the parts are disjoint, so the order in
    // which they are sorted does not change the result.
    void sort(std::int64_t lo, std::int64_t hi) {
        while (lo < hi) {
            std::int64_t i = lo;
            std::int64_t j = hi;
            const Key pivot = key(lo + (hi - lo) / 2);
            do {
                while (Order::before(key(i), pivot))
                    ++i;
                while (Order::before(pivot, key(j)))
                    --j;
                if (i > j)
                    break;
                if (i != j)
                    swap(i, j);
                ++i;
                --j;
            } while (i <= j);

            if (j - lo < hi - i) {
                sort(lo, j);
                lo = i;
            } else {
                sort(i, hi);
                hi = j;
            }
        }
    }
};

template <class Order>
void run_sort(unsigned char* base, std::int64_t lo, std::int64_t hi, std::size_t row_bytes,
              std::size_t key_offset, unsigned char* row_buffer) {
    RowSorter<Order>{base, row_bytes, key_offset, row_buffer}.sort(lo, hi);
}

template <class Order>
void run_sort(ValueTable& table, std::int64_t lo, std::int64_t hi, std::int64_t nsl,
              std::int64_t kc, unsigned char* row_buffer) {
    const std::int64_t width = element_width(table.kind);
    run_sort<Order>(table.data.get(), lo, hi, static_cast<std::size_t>(nsl * width),
                    static_cast<std::size_t>(kc * width), row_buffer);
}

template <class T>
void run_number_sort(unsigned char* base, std::int64_t lo, std::int64_t hi, std::size_t row_bytes,
                     std::size_t key_offset, bool ascending, unsigned char* row_buffer) {
    if (ascending)
        run_sort<NumberOrder<T, true>>(base, lo, hi, row_bytes, key_offset, row_buffer);
    else
        run_sort<NumberOrder<T, false>>(base, lo, hi, row_bytes, key_offset, row_buffer);
}

} // namespace

void swap_rows(ValueTable& table, std::int64_t nsl, std::int64_t a, std::int64_t b,
               unsigned char* row_buffer) {
    const std::size_t row_bytes = static_cast<std::size_t>(nsl * element_width(table.kind));
    unsigned char* row_a = table.data.get() + cell_index(a, nsl, 0) * element_width(table.kind);
    unsigned char* row_b = table.data.get() + cell_index(b, nsl, 0) * element_width(table.kind);
    std::memcpy(row_buffer, row_a, row_bytes);
    std::memcpy(row_a, row_b, row_bytes);
    std::memcpy(row_b, row_buffer, row_bytes);
}

int sort_rows(ValueTable& table, std::int64_t lo, std::int64_t hi, std::int64_t nsl,
              std::int64_t kc, Direction direction) {
    if (lo >= hi)
        return 0;
    // One row buffer serves every exchange of the sort.
    std::unique_ptr<unsigned char[]> row_buffer(new (
        std::nothrow) unsigned char[static_cast<std::size_t>(nsl * element_width(table.kind))]);
    if (row_buffer == nullptr)
        return -1;
    const bool ascending = direction == Direction::Ascending;
    if (table.kind == ElementKind::Double) {
        if (ascending)
            run_sort<DoubleAscending>(table, lo, hi, nsl, kc, row_buffer.get());
        else
            run_sort<DoubleDescending>(table, lo, hi, nsl, kc, row_buffer.get());
    } else {
        if (ascending)
            run_sort<LongAscending>(table, lo, hi, nsl, kc, row_buffer.get());
        else
            run_sort<LongDescending>(table, lo, hi, nsl, kc, row_buffer.get());
    }
    return 0;
}

int plain_sort_numbers(unsigned char* base, NumberKind kind, std::int64_t lo, std::int64_t hi,
                       std::int64_t nsl, std::int64_t kc, Direction direction) {
    if (lo >= hi)
        return 0;
    const std::int64_t width = number_width(kind);
    const std::size_t row_bytes = static_cast<std::size_t>(nsl * width);
    const std::size_t key_offset = static_cast<std::size_t>(kc * width);
    std::unique_ptr<unsigned char[]> row_buffer(new (std::nothrow) unsigned char[row_bytes]);
    if (row_buffer == nullptr)
        return -1;
    const bool up = direction == Direction::Ascending;
    unsigned char* held = row_buffer.get();
    switch (kind) {
    case NumberKind::Int8:
        run_number_sort<std::int8_t>(base, lo, hi, row_bytes, key_offset, up, held);
        break;
    case NumberKind::Int16:
        run_number_sort<std::int16_t>(base, lo, hi, row_bytes, key_offset, up, held);
        break;
    case NumberKind::Int32:
        run_number_sort<std::int32_t>(base, lo, hi, row_bytes, key_offset, up, held);
        break;
    case NumberKind::Int64:
        run_number_sort<std::int64_t>(base, lo, hi, row_bytes, key_offset, up, held);
        break;
    case NumberKind::UInt8:
        run_number_sort<std::uint8_t>(base, lo, hi, row_bytes, key_offset, up, held);
        break;
    case NumberKind::UInt16:
        run_number_sort<std::uint16_t>(base, lo, hi, row_bytes, key_offset, up, held);
        break;
    case NumberKind::UInt32:
        run_number_sort<std::uint32_t>(base, lo, hi, row_bytes, key_offset, up, held);
        break;
    case NumberKind::UInt64:
        run_number_sort<std::uint64_t>(base, lo, hi, row_bytes, key_offset, up, held);
        break;
    case NumberKind::Float32:
        run_number_sort<float>(base, lo, hi, row_bytes, key_offset, up, held);
        break;
    case NumberKind::Float64:
        run_number_sort<double>(base, lo, hi, row_bytes, key_offset, up, held);
        break;
    }
    return 0;
}

} // namespace zav_sort
