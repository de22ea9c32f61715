#include "plain_sort.h"

#include "platform/byte_order.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>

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

template <class Order> struct RowSorter {
    using Key = typename Order::Key;

    ValueTable& table;
    std::int64_t nsl;
    std::int64_t kc;
    unsigned char* row_buffer;

    Key key(std::int64_t row) const {
        return Order::load(table.data.get() + cell_index(row, nsl, kc) * sizeof(Key));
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
                    swap_rows(table, nsl, i, j, row_buffer);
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
void run_sort(ValueTable& table, std::int64_t lo, std::int64_t hi, std::int64_t nsl,
              std::int64_t kc, unsigned char* row_buffer) {
    RowSorter<Order>{table, nsl, kc, row_buffer}.sort(lo, hi);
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

} // namespace zav_sort
