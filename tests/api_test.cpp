// The C interface (include/zav_sort.h) against the plain procedure: the
// buffer sort and the file job give its bytes on small tables of both kinds,
// both directions, with ties, NaN payloads and signed zeros, whatever the
// threads and the memory budget; bad arguments and failed jobs give their
// status codes, and the file job says nothing.
#include "zav_sort.h"

#include "command_line/console.h"
#include "plain_sort.h"
#include "platform/file_access.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace zav_sort;

namespace {

struct ApiCase {
    int kind;
    int descending;
    std::int64_t rows;
    std::int64_t columns;
    std::int64_t key_column;
};

std::string describe(const ApiCase& c) {
    return std::string(c.kind == ZAV_SORT_DOUBLE ? "double" : "int32") +
           (c.descending != 0 ? " desc" : " asc") + " rows=" + std::to_string(c.rows) +
           " columns=" + std::to_string(c.columns) + " key=" + std::to_string(c.key_column);
}

// A table whose keys take few values (ties everywhere), with NaNs of several
// payloads and both zeros among the doubles; the other cells number the rows.
Bytes table_for(const ApiCase& c, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    const std::vector<double> doubles = {nan_with_payload(1),
                                         nan_with_payload(0x5a5a, true),
                                         -0.0,
                                         0.0,
                                         1.5,
                                         -2.0,
                                         std::numeric_limits<double>::infinity(),
                                         3.0};
    const std::int64_t cells = c.rows * c.columns;
    if (c.kind == ZAV_SORT_DOUBLE) {
        std::vector<double> values(static_cast<std::size_t>(cells));
        for (std::int64_t k = 0; k < cells; ++k)
            values[static_cast<std::size_t>(k)] = k % c.columns == c.key_column
                                                      ? doubles[random() % doubles.size()]
                                                      : static_cast<double>(k);
        return bytes_of(values);
    }
    std::vector<std::int32_t> values(static_cast<std::size_t>(cells));
    for (std::int64_t k = 0; k < cells; ++k)
        values[static_cast<std::size_t>(k)] = k % c.columns == c.key_column
                                                  ? static_cast<std::int32_t>(random() % 7) - 3
                                                  : static_cast<std::int32_t>(k);
    return bytes_of(values);
}

// The bytes the tool gives: the plain procedure over the whole table.
Bytes plain_sorted(const ApiCase& c, const Bytes& bytes) {
    ValueTable table =
        value_table_of(bytes, c.kind == ZAV_SORT_DOUBLE ? ElementKind::Double : ElementKind::Long);
    if (c.rows >= 2) {
        EXPECT_EQ(sort_rows(table, 0, c.rows - 1, c.columns, c.key_column,
                            c.descending != 0 ? Direction::Descending : Direction::Ascending),
                  0);
    }
    return bytes_of_table(table);
}

std::vector<ApiCase> cases() {
    std::vector<ApiCase> all;
    for (int kind : {ZAV_SORT_DOUBLE, ZAV_SORT_INT32})
        for (int descending : {0, 1})
            // 3 columns of doubles move in place; 12 (96 bytes) go through
            // (key, row) entries and are moved into their order at the end.
            for (std::int64_t columns : {1, 3, 12})
                for (std::int64_t rows : {0, 1, 2, 37, 5000})
                    all.push_back({kind, descending, rows, columns, columns - 1});
    return all;
}

void record_message(const char* text, std::size_t length, void* context) {
    static_cast<std::string*>(context)->append(text, length);
}

TEST(CApi, BufferSortGivesTheToolsBytes) {
    std::uint64_t seed = 1;
    for (const ApiCase& c : cases()) {
        const Bytes input = table_for(c, seed++);
        const Bytes expected = plain_sorted(c, input);
        for (int threads : {1, 4, 0})
            for (std::size_t budget : {std::size_t{0}, std::size_t{4096}}) {
                Bytes sorted = input;
                ASSERT_EQ(zav_sort_rows(sorted.empty() ? nullptr : sorted.data(), c.kind, c.rows,
                                        c.columns, c.key_column, c.descending, threads, budget,
                                        nullptr, nullptr),
                          ZAV_SORT_OK)
                    << describe(c);
                EXPECT_EQ(sorted, expected)
                    << describe(c) << " threads=" << threads << " budget=" << budget;
            }
    }
}

TEST(CApi, BufferNeedsNoAlignment) {
    const ApiCase c{ZAV_SORT_DOUBLE, 0, 3000, 2, 0};
    const Bytes input = table_for(c, 7);
    Bytes shifted(input.size() + 3);
    std::memcpy(shifted.data() + 3, input.data(), input.size());
    ASSERT_EQ(zav_sort_rows(shifted.data() + 3, c.kind, c.rows, c.columns, c.key_column, 0, 4, 0,
                            nullptr, nullptr),
              ZAV_SORT_OK);
    EXPECT_EQ(Bytes(shifted.begin() + 3, shifted.end()), plain_sorted(c, input));
}

TEST(CApi, TellsEveryRowFinalOnceAndOnlyWhenPlaced) {
    const ApiCase c{ZAV_SORT_DOUBLE, 1, 200000, 2, 1};
    const Bytes input = table_for(c, 11);
    const Bytes expected = plain_sorted(c, input);
    Bytes sorted = input;
    ToldRows told(sorted.data(), expected.data(), 16, c.rows);
    const FinalRows sink = told.sink();
    ASSERT_EQ(zav_sort_rows(sorted.data(), c.kind, c.rows, c.columns, c.key_column, c.descending, 4,
                            0, sink.mark, sink.context),
              ZAV_SORT_OK);
    EXPECT_EQ(sorted, expected);
    EXPECT_FALSE(told.early);
    EXPECT_LE(told.most(), 1);
}

TEST(CApi, FileJobGivesTheToolsBytesAndSaysNothing) {
    TempDir dir;
    std::string said;
    set_console_sink(&record_message, &said);
    std::uint64_t seed = 100;
    for (const ApiCase& c : cases()) {
        const Bytes input = table_for(c, seed++);
        write_bytes(dir.file("in.zav"), input);
        for (int threads : {1, 4}) {
            ASSERT_EQ(zav_sort_file(dir.file("in.zav").c_str(), dir.file("out.zav").c_str(), c.kind,
                                    c.columns, c.key_column, c.descending, threads),
                      ZAV_SORT_OK)
                << describe(c);
            EXPECT_EQ(read_bytes(dir.file("out.zav")), plain_sorted(c, input)) << describe(c);
        }
    }
    set_console_sink(nullptr, nullptr);
    EXPECT_EQ(said, "");
}

TEST(CApi, RefusalsGiveTheirStatusAndChangeNothing) {
    Bytes rows = bytes_of(std::vector<double>{3, 1, 2, 0});
    const Bytes before = rows;
    struct Refusal {
        void* data;
        int kind;
        std::int64_t rows, columns, key_column;
        int threads;
    };
    const Refusal refusals[] = {
        {rows.data(), 99, 2, 2, 0, 1},               // no such kind
        {rows.data(), ZAV_SORT_DOUBLE, -1, 2, 0, 1}, // negative row count
        {rows.data(), ZAV_SORT_DOUBLE, 2, 0, 0, 1},  // no columns
        {rows.data(), ZAV_SORT_DOUBLE, 2, 2, 2, 1},  // key column past the last
        {rows.data(), ZAV_SORT_DOUBLE, 2, 2, -1, 1}, // negative key column
        {rows.data(), ZAV_SORT_DOUBLE, 2, 2, 0, -1}, // negative thread count
        {nullptr, ZAV_SORT_DOUBLE, 2, 2, 0, 1},      // no buffer
        {rows.data(), ZAV_SORT_DOUBLE, std::numeric_limits<std::int64_t>::max(), 2, 0, 1},
    };
    for (const Refusal& r : refusals) {
        EXPECT_EQ(zav_sort_rows(r.data, r.kind, r.rows, r.columns, r.key_column, 0, r.threads, 0,
                                nullptr, nullptr),
                  ZAV_SORT_ERROR_ARGUMENT)
            << r.rows << " " << r.columns << " " << r.key_column;
        EXPECT_EQ(rows, before);
    }
    EXPECT_EQ(zav_sort_rows(nullptr, ZAV_SORT_INT32, 0, 3, 1, 0, 0, 0, nullptr, nullptr),
              ZAV_SORT_OK);
}

TEST(CApi, FailedFileJobsGiveTheirStatus) {
    TempDir dir;
    const std::string in = dir.file("in.zav");
    const std::string out = dir.file("out.zav");
    write_bytes(in, bytes_of(std::vector<double>{3, 1, 2, 0, 5, 4}));
    write_bytes(dir.file("odd.zav"), Bytes(12, 0));
    write_bytes(out, Bytes{1, 2, 3});
    struct Job {
        std::string input, output;
        std::int64_t columns;
        int status;
    };
    const Job jobs[] = {
        {dir.file("missing.zav"), out, 2, ZAV_SORT_ERROR_INPUT},
        {dir.path.string(), out, 2, ZAV_SORT_ERROR_INPUT},    // a folder
        {dir.file("odd.zav"), out, 1, ZAV_SORT_ERROR_FORMAT}, // 12 bytes of doubles
        {in, out, 4, ZAV_SORT_ERROR_FORMAT},                  // 6 cells in rows of 4
        {in, in, 2, ZAV_SORT_ERROR_SAME_FILE},
        {in, dir.path.string() + "/./in.zav", 2, ZAV_SORT_ERROR_SAME_FILE},
        {in, dir.file("no/such/folder.zav"), 2, ZAV_SORT_ERROR_OUTPUT},
        {in, dir.path.string(), 2, ZAV_SORT_ERROR_OUTPUT}, // a folder
        {in, out, 0, ZAV_SORT_ERROR_ARGUMENT},
        // An output that cannot be had fails after the checks of the
        // input's size, as the tool tells it.
        {dir.file("missing.zav"), dir.file("no/such/folder.zav"), 2, ZAV_SORT_ERROR_INPUT},
        {dir.file("odd.zav"), dir.file("no/such/folder.zav"), 1, ZAV_SORT_ERROR_FORMAT},
        {in, dir.file("no/such/folder.zav"), 4, ZAV_SORT_ERROR_FORMAT},
#if !defined(_WIN32)
        {in, "/dev/full", 2, ZAV_SORT_ERROR_OUTPUT},
#endif
    };
    for (const Job& job : jobs) {
        for (int threads : {1, 4})
            EXPECT_EQ(zav_sort_file(job.input.c_str(), job.output.c_str(), ZAV_SORT_DOUBLE,
                                    job.columns, 0, 0, threads),
                      job.status)
                << job.input << " -> " << job.output;
        // A job that fails before it writes leaves the output as it was.
        EXPECT_EQ(read_bytes(out), (Bytes{1, 2, 3}));
    }
    EXPECT_EQ(read_bytes(in), bytes_of(std::vector<double>{3, 1, 2, 0, 5, 4}));
    EXPECT_EQ(zav_sort_file(nullptr, out.c_str(), ZAV_SORT_DOUBLE, 2, 0, 0, 1),
              ZAV_SORT_ERROR_ARGUMENT);
    EXPECT_EQ(zav_sort_file(in.c_str(), out.c_str(), 5, 2, 0, 0, 1), ZAV_SORT_ERROR_ARGUMENT);
    EXPECT_EQ(zav_sort_file(in.c_str(), out.c_str(), ZAV_SORT_DOUBLE, 2, 2, 0, 1),
              ZAV_SORT_ERROR_ARGUMENT);
}

// An output that another job holds (here an open of this process, as a call
// on another thread would hold it) is refused at once and left as that job
// has it, also a new file that it made; once it is closed, the job runs.
TEST(CApi, AnOutputThatAnotherJobWritesIsBusyAndLeftToIt) {
    TempDir dir;
    const std::string in = dir.file("in.zav");
    const Bytes input = bytes_of(std::vector<double>{3, 1, 2, 0, 5, 4});
    write_bytes(in, input);
    for (const bool existing : {true, false}) {
        const std::string out = dir.file(existing ? "old.zav" : "new.zav");
        if (existing)
            write_bytes(out, Bytes{1, 2, 3});
        OutputFile holder;
        ASSERT_EQ(open_output(out.c_str(), holder), 0);
        for (int threads : {1, 4}) {
            EXPECT_EQ(zav_sort_file(in.c_str(), out.c_str(), ZAV_SORT_DOUBLE, 2, 0, 0, threads),
                      ZAV_SORT_ERROR_BUSY)
                << out;
            // The input's size is checked first: 6 cells in rows of 4.
            EXPECT_EQ(zav_sort_file(in.c_str(), out.c_str(), ZAV_SORT_DOUBLE, 4, 0, 0, threads),
                      ZAV_SORT_ERROR_FORMAT)
                << out;
            ASSERT_TRUE(std::filesystem::exists(out));
            EXPECT_EQ(read_bytes(out), existing ? (Bytes{1, 2, 3}) : Bytes{}) << out;
        }
        close_output(holder);
        EXPECT_EQ(zav_sort_file(in.c_str(), out.c_str(), ZAV_SORT_DOUBLE, 2, 0, 0, 1), ZAV_SORT_OK);
        EXPECT_EQ(read_bytes(out), bytes_of(std::vector<double>{2, 0, 3, 1, 5, 4}));
    }
}

TEST(CApi, VersionAndStatusTexts) {
    EXPECT_STREQ(zav_sort_version(), ZAV_SORT_VERSION);
    EXPECT_STREQ(zav_sort_status_text(ZAV_SORT_ERROR_MEMORY), "not enough memory");
    EXPECT_STREQ(zav_sort_status_text(ZAV_SORT_ERROR_BUSY),
                 "another job is writing the output file");
    EXPECT_STREQ(zav_sort_status_text(12345), "unknown status");
}

} // namespace
