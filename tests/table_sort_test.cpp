// The row order of the sort: the documented examples, NaN keys, both kinds and
// directions, and a recursion depth that does not grow with adversarial input.
#include "job/table_sort.h"
#include "plain_sort.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <string>

using namespace zav_sort;

namespace {

const double NaN = std::nan("");

// Builds a table of rows (key, row name) with nsl 2, sorts it on column 0 and
// returns the row names in their new order.
template <class T> std::string order_after_sort(const std::vector<T>& keys, Direction direction) {
    std::vector<T> cells;
    for (std::size_t r = 0; r < keys.size(); ++r) {
        cells.push_back(keys[r]);
        cells.push_back(static_cast<T>('A' + r));
    }
    ValueTable table =
        value_table_of(bytes_of(cells), sizeof(T) == 8 ? ElementKind::Double : ElementKind::Long);
    EXPECT_EQ(sort_rows(table, 0, static_cast<std::int64_t>(keys.size()) - 1, 2, 0, direction), 0);
    cells = values_of<T>(bytes_of_table(table));
    std::string names;
    for (std::size_t r = 0; r < keys.size(); ++r)
        names += static_cast<char>(cells[2 * r + 1]);
    return names;
}

} // namespace

TEST(SortRows, DocumentedOrders) {
    const Direction up = Direction::Ascending;
    const Direction down = Direction::Descending;
    struct Case {
        std::vector<double> keys;
        Direction direction;
        const char* order;
    } cases[] = {
        {{3, 1, 2}, up, "BCA"},
        {{5, 5}, up, "BA"},
        {{5, 5, 5}, up, "CBA"},
        {{5, 5, 5, 5}, up, "CDAB"},
        {{2, 1, 2, 1}, up, "DBAC"},
        {{2, 1, 2, 1}, down, "CADB"},
        {{1.0, -0.0, 0.0, -1.0}, up, "DCBA"},
        // NaN keys go after every number, in both directions.
        {{3, NaN, 1, 2}, up, "CDAB"},
        {{NaN, 3, 1, 2}, up, "CDBA"},
        {{2, 1, NaN, 0, 3}, up, "DBAEC"},
        {{2, 1, NaN, 0, 3}, down, "EABDC"},
        {{NaN, NaN, 1}, up, "CBA"},
        {{NaN, 1, NaN}, down, "BCA"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(order_after_sort(c.keys, c.direction), c.order) << c.order;
}

TEST(SortRows, LongKeysOrderAsSignedIntegers) {
    const std::int32_t lowest = -2147483647 - 1;
    EXPECT_EQ(order_after_sort<std::int32_t>({2147483647, lowest, 0, -1}, Direction::Ascending),
              "BDCA");
    EXPECT_EQ(order_after_sort<std::int32_t>({2147483647, lowest, 0, -1}, Direction::Descending),
              "ACDB");
}

TEST(SortRows, WholeRowsMoveAndOnlyTheKeyColumnDecides) {
    // nsl 3, key column 2; the other columns carry NaN payloads that must survive.
    std::vector<double> cells = {nan_with_payload(1), 10, 3, nan_with_payload(2), 20, 1,
                                 nan_with_payload(3), 30, 2};
    ValueTable table = value_table_of(bytes_of(cells), ElementKind::Double);
    ASSERT_EQ(sort_rows(table, 0, 2, 3, 2, Direction::Ascending), 0);
    std::vector<double> expected = {nan_with_payload(2), 20, 1, nan_with_payload(3), 30, 2,
                                    nan_with_payload(1), 10, 3};
    EXPECT_EQ(bytes_of_table(table), bytes_of(expected));
}

namespace {

// Keys for which every partition of the middle-pivot procedure splits off one
// row only: at each step the middle row of the remaining range holds its
// largest key. Built by replaying the procedure's exchanges on row positions.
std::vector<double> one_row_per_partition(std::size_t n) {
    std::vector<std::size_t> at(n);
    for (std::size_t k = 0; k < n; ++k)
        at[k] = k;
    std::vector<double> keys(n);
    for (std::size_t hi = n - 1; hi >= 1; --hi) {
        std::size_t mid = hi / 2;
        keys[at[mid]] = static_cast<double>(hi);
        std::swap(at[mid], at[hi]);
    }
    keys[at[0]] = 0;
    return keys;
}

struct SortJob {
    ValueTable* table;
    std::int64_t rows;
    int status;
};

void* run_sort_job(void* argument) {
    SortJob* job = static_cast<SortJob*>(argument);
    job->status = sort_rows(*job->table, 0, job->rows - 1, 1, 0, Direction::Ascending);
    return nullptr;
}

} // namespace

TEST(SortRows, AdversarialInputSortsOnASmallStack) {
    const std::size_t n = 10000;
    std::vector<double> keys = one_row_per_partition(n);
    ValueTable table = value_table_of(bytes_of(keys), ElementKind::Double);

    // A recursion that followed the partitions would need thousands of frames.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    SortJob job{&table, static_cast<std::int64_t>(n), -1};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, run_sort_job, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);

    ASSERT_EQ(job.status, 0);
    std::vector<double> sorted = values_of<double>(bytes_of_table(table));
    for (std::size_t k = 0; k < n; ++k)
        ASSERT_EQ(sorted[k], static_cast<double>(k));
}
