// Reading and writing table files: bytes move unchanged, nothing is printed,
// and every failure gives its outcome and leaves the files as they were. FIFOs, /dev/full and
// permission bits are tried on POSIX hosts only.
#include "job/table_file.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace zav_sort;

namespace {

// Each call checks that nothing was printed.
std::int64_t load(const std::string& path, ElementKind kind, ValueTable& table,
                  JobFailure& failure) {
    testing::internal::CaptureStdout();
    JobOutcome outcome;
    std::int64_t result = load_table(path.c_str(), kind, table, 1, &outcome);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    failure = outcome.failure;
    return result;
}

int save(const std::string& path, const ValueTable& table, JobFailure& failure) {
    testing::internal::CaptureStdout();
    JobOutcome outcome;
    int result = save_table(path.c_str(), table, &outcome);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    failure = outcome.failure;
    return result;
}

} // namespace

TEST(LoadTable, SizesDecideWhatLoads) {
    struct Case {
        std::size_t size;
        ElementKind kind;
        std::int64_t result;
        std::int64_t count;
        JobFailure failure;
    } cases[] = {
        {0, ElementKind::Double, 0, 0, JobFailure::None},
        {0, ElementKind::Long, 0, 0, JobFailure::None},
        {12, ElementKind::Double, -1, 0, JobFailure::BadFormat},
        {12, ElementKind::Long, 12, 3, JobFailure::None},
        {7, ElementKind::Long, -1, 0, JobFailure::BadFormat},
        {16, ElementKind::Double, 16, 2, JobFailure::None},
    };
    TempDir dir;
    for (const Case& c : cases) {
        Bytes bytes(c.size);
        for (std::size_t k = 0; k < bytes.size(); ++k)
            bytes[k] = static_cast<unsigned char>(k * 37 + 1);
        write_bytes(dir.file("t.zav"), bytes);
        ValueTable table;
        JobFailure failure;
        EXPECT_EQ(load(dir.file("t.zav"), c.kind, table, failure), c.result) << c.size;
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(table.count, c.count);
        if (c.result > 0) {
            EXPECT_EQ(Bytes(table.data.get(), table.data.get() + c.size), bytes);
        }
    }
}

TEST(LoadTable, InputsThatCannotBeOpened) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("folder"));
    std::vector<std::string> names = {"missing.zav", "folder"};
#if !defined(_WIN32)
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    names.push_back("fifo");
#endif
    for (const std::string& name : names) {
        ValueTable table;
        JobFailure failure;
        EXPECT_EQ(load(dir.file(name), ElementKind::Double, table, failure), -1) << name;
        EXPECT_EQ(failure, JobFailure::InputOpen) << name;
        EXPECT_EQ(table.data, nullptr);
    }
}

TEST(SaveTable, RoundTripKeepsEveryBitAndOwnerOnlyPermissions) {
    TempDir dir;
    std::vector<double> values = {nan_with_payload(0x1234), -0.0, nan_with_payload(1, true),
                                  1.0 / 0.0, 2.5};
    Bytes bytes = bytes_of(values);
    write_bytes(dir.file("in.zav"), bytes);

    ValueTable table;
    JobFailure failure;
    ASSERT_EQ(load(dir.file("in.zav"), ElementKind::Double, table, failure), 40);
#if defined(_WIN32)
    EXPECT_EQ(save(dir.file("out.zav"), table, failure), 0);
#else
    ::umask(0);
    EXPECT_EQ(save(dir.file("out.zav"), table, failure), 0);
    ::umask(022);
    struct stat info;
    ASSERT_EQ(::stat(dir.file("out.zav").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
    EXPECT_EQ(failure, JobFailure::None);
    EXPECT_EQ(read_bytes(dir.file("out.zav")), bytes);
}

TEST(SaveTable, TruncatesAnExistingFileAndWritesEmptyTables) {
    TempDir dir;
    write_bytes(dir.file("out.zav"), Bytes(100, 7));
    ValueTable empty;
    JobFailure failure;
    EXPECT_EQ(save(dir.file("out.zav"), empty, failure), 0);
    EXPECT_TRUE(std::filesystem::exists(dir.file("out.zav")));
    EXPECT_EQ(std::filesystem::file_size(dir.file("out.zav")), 0u);
}

TEST(SaveTable, FailuresGiveTheirOutcome) {
    TempDir dir;
    ValueTable table;
    table.count = 2;
    table.kind = ElementKind::Double;
    table.data = allocate_table_bytes(16);
    std::memset(table.data.get(), 0, 16);
    JobFailure failure;

    EXPECT_EQ(save(dir.file("no/such/dir/out.zav"), table, failure), -1);
    EXPECT_EQ(failure, JobFailure::OutputOpen);

#if !defined(_WIN32)
    EXPECT_EQ(save("/dev/full", table, failure), -1);
    EXPECT_EQ(failure, JobFailure::WriteFailed);
#endif
}

TEST(LoadTable, ReadingInPiecesOnThreadsGivesTheSameBytes) {
    TempDir dir;
    // Just past one and five pieces of the parallel read, with a size that
    // does not divide evenly among the threads.
    for (std::size_t size : {(16u << 20) + 8u, (40u << 20) + 24u}) {
        Bytes bytes(size);
        for (std::size_t k = 0; k < size; ++k)
            bytes[k] = static_cast<unsigned char>((k * 2654435761u) >> 13);
        write_bytes(dir.file("in.zav"), bytes);
        for (int threads : {1, 3, 15}) {
            ValueTable table;
            ASSERT_EQ(load_table(dir.file("in.zav").c_str(), ElementKind::Double, table, threads),
                      static_cast<std::int64_t>(size));
            EXPECT_TRUE(std::memcmp(table.data.get(), bytes.data(), size) == 0)
                << size << " bytes on " << threads << " threads";
        }
    }
}

TEST(SaveTableInOrder, FailuresGiveTheOutcomesOfSaveTable) {
    TempDir dir;
    ValueTable table;
    table.count = 4;
    table.kind = ElementKind::Double;
    table.data = allocate_table_bytes(32);
    std::memset(table.data.get(), 0, 32);
    RowOrder order;
    order.rows = 2;
    order.entries.reset(new OrderEntry[2]{{0, 1}, {0, 0}});
    for (int threads : {1, 4}) {
        JobOutcome outcome;
        EXPECT_EQ(save_table_in_order(dir.file("no/such/out.zav").c_str(), table, 2, order, threads,
                                      &outcome),
                  -1);
        EXPECT_EQ(outcome.failure, JobFailure::OutputOpen);
        EXPECT_NE(outcome.system_error, 0);
#if !defined(_WIN32)
        EXPECT_EQ(save_table_in_order("/dev/full", table, 2, order, threads, &outcome), -1);
        EXPECT_EQ(outcome.failure, JobFailure::WriteFailed);
        EXPECT_EQ(outcome.system_error, ENOSPC);
#endif
    }
}

// Several groups of the ordered writer's ring, with rows of 24 bytes that
// straddle the borders of its groups and slices, on every thread count.
TEST(SaveTableInOrder, WritesEveryRowInOrderOnAnyThreadCount) {
    TempDir dir;
    const std::int64_t rows = 300000;
    const std::size_t row_bytes = 24;
    ValueTable table;
    table.count = rows * 3;
    table.kind = ElementKind::Double;
    table.data = allocate_table_bytes(static_cast<std::size_t>(rows * row_bytes));
    for (std::size_t k = 0; k < rows * row_bytes; ++k)
        table.data[k] = static_cast<unsigned char>(k * 7 + k / 251);
    RowOrder order;
    order.rows = rows;
    order.entries.reset(new OrderEntry[rows]);
    for (std::int64_t k = 0; k < rows; ++k) // a fixed scramble of the rows
        order.entries[k] = {0, static_cast<std::uint64_t>((k * 104729) % rows)};
    Bytes expected(rows * row_bytes);
    for (std::int64_t k = 0; k < rows; ++k)
        std::memcpy(expected.data() + k * row_bytes,
                    table.data.get() + order.entries[k].row * row_bytes, row_bytes);
    for (int threads : {1, 2, 3, 8, 16}) {
        const std::string out = dir.file("out.zav");
        ASSERT_EQ(save_table_in_order(out.c_str(), table, 3, order, threads), 0) << threads;
        EXPECT_TRUE(read_bytes(out) == expected) << threads;
    }
}

// The streamed save writes a block only once every row in it is told final.
// "The sort" here fills each range of rows with its final bytes and then
// tells it, on several threads and in a scrambled order, over a table that
// starts out as garbage: a block written early would keep garbage in the
// file. Rows of 24 bytes straddle the 1 MiB blocks; some ranges are never
// told, as rows the sort leaves where they are.
TEST(StreamedSave, WritesEachBlockOnlyOnceItsRowsAreFinal) {
    struct Case {
        std::int64_t rows;
        std::int64_t range_rows;
        std::int64_t untold_every; // every k-th range is never told (0: all told)
        int threads;
    } cases[] = {
        {1000, 7, 0, 2},        // less than one block
        {150000, 1000, 0, 4},   // several blocks, the last one partial
        {150000, 333, 5, 3},    // some ranges never told
        {150000, 150000, 1, 1}, // nothing told before the finish
        {100000, 1, 0, 8},      // one row at a time
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.rows) + " rows in ranges of " +
                                 std::to_string(c.range_rows) + ", untold every " +
                                 std::to_string(c.untold_every);
        const std::size_t row_bytes = 24;
        const std::size_t bytes = static_cast<std::size_t>(c.rows) * row_bytes;
        ValueTable table;
        table.count = c.rows * 3;
        table.kind = ElementKind::Double;
        table.data = allocate_table_bytes(bytes);
        std::memset(table.data.get(), 0xee, bytes);
        Bytes expected(bytes);
        for (std::size_t k = 0; k < bytes; ++k)
            expected[k] = static_cast<unsigned char>(k * 7 + k / 251);

        const std::string out = dir.file("out.zav");
        StreamedSaveHandle save = start_streamed_save(out.c_str(), table, 3);
        ASSERT_TRUE(save != nullptr) << what;
        const FinalRows tell = final_rows_of(*save);
        const std::int64_t ranges = (c.rows + c.range_rows - 1) / c.range_rows;
        std::vector<std::thread> sorters;
        for (int t = 0; t < c.threads; ++t) {
            sorters.emplace_back([&, t] {
                for (std::int64_t n = t; n < ranges; n += c.threads) {
                    const std::int64_t r = (n * 7919) % ranges; // scrambled
                    const std::int64_t lo = r * c.range_rows;
                    const std::int64_t hi = std::min(c.rows, lo + c.range_rows);
                    std::memcpy(table.data.get() + lo * row_bytes, expected.data() + lo * row_bytes,
                                static_cast<std::size_t>(hi - lo) * row_bytes);
                    if (c.untold_every == 0 || r % c.untold_every != 0)
                        tell(lo, hi);
                }
            });
        }
        for (std::thread& sorter : sorters)
            sorter.join();
        EXPECT_EQ(finish_streamed_save(std::move(save)), 0) << what;
        EXPECT_TRUE(read_bytes(out) == expected) << what;
    }
}
