// The C interface (include/zav_sort.h) against the plain procedure: the
// buffer sort and the file job give its bytes on small tables of both kinds,
// both directions, with ties, NaN payloads and signed zeros, whatever the
// threads and the memory budget; bad arguments and failed jobs give their
// status codes, error numbers and phases, and the file job says nothing. The
// options' callbacks: progress on the calling thread, rising to each phase's
// total; a cancel in each phase; two jobs at once on two threads.
#include "zav_sort.h"

#include "command_line/console.h"
#include "plain_sort.h"
#include "platform/file_access.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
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
        {rows.data(), 2, 2, 2, 0, 1},                // no such kind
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

// What a job tells the C caller: every progress call, and the cancel asked
// once a given phase has begun (or at a given ask). Records whether any call
// came from another thread than the one that started the job.
struct Heard {
    struct Call {
        int phase;
        std::int64_t done, total;
    };
    std::vector<Call> calls;
    std::thread::id caller = std::this_thread::get_id();
    bool off_thread = false;
    int cancel_in = -2;      // cancel once this phase has begun; -2: by the asks
    int cancel_from_ask = 0; // or from this ask on, counted from 1; 0: never
    int asks = 0;

    static void progress(void* context, int phase, std::int64_t done, std::int64_t total) {
        Heard& heard = *static_cast<Heard*>(context);
        heard.off_thread = heard.off_thread || std::this_thread::get_id() != heard.caller;
        heard.calls.push_back({phase, done, total});
    }
    static int cancel(void* context) {
        Heard& heard = *static_cast<Heard*>(context);
        heard.off_thread = heard.off_thread || std::this_thread::get_id() != heard.caller;
        ++heard.asks;
        if (heard.cancel_from_ask > 0)
            return heard.asks >= heard.cancel_from_ask ? 1 : 0;
        return std::any_of(heard.calls.begin(), heard.calls.end(),
                           [&](const Call& call) { return call.phase == heard.cancel_in; })
                   ? 1
                   : 0;
    }
    zav_sort_options options(std::int64_t columns, int threads, std::size_t budget) {
        zav_sort_options o = ZAV_SORT_OPTIONS_INIT;
        o.columns = columns;
        o.threads = threads;
        o.memory_budget = budget;
        o.progress = &progress;
        o.cancel = &cancel;
        o.context = this;
        return o;
    }
    std::vector<int> phases() const {
        std::vector<int> seen;
        for (const Call& call : calls)
            if (seen.empty() || seen.back() != call.phase)
                seen.push_back(call.phase);
        return seen;
    }
};

// Rows of two doubles: distinct keys, or keys of 50 values, and the row
// number beside each.
Bytes two_columns(std::size_t rows, bool ties) {
    std::vector<double> cells(rows * 2);
    std::uint64_t state = 4242;
    for (std::size_t r = 0; r < rows; ++r) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        cells[2 * r] = ties ? static_cast<double>((state >> 33) % 50)
                            : static_cast<double>(state >> 20) - 4e12;
        cells[2 * r + 1] = static_cast<double>(r);
    }
    return bytes_of(cells);
}

// The file jobs of each way the job runs, with their phases.
struct FileJob {
    const char* name;
    std::size_t rows;
    bool ties;
    int threads;
    std::size_t budget; // 0: in memory
    std::vector<int> phases;
};
const std::size_t out_of_core = std::size_t{2} << 20;
const FileJob file_jobs[] = {
    {"in memory on one thread",
     200000,
     false,
     1,
     0,
     {ZAV_SORT_PHASE_READ, ZAV_SORT_PHASE_SORT, ZAV_SORT_PHASE_WRITE}},
    {"in memory, written as sorted",
     200000,
     false,
     4,
     0,
     {ZAV_SORT_PHASE_READ, ZAV_SORT_PHASE_SORT}},
    {"out of core by ranges",
     200000,
     false,
     2,
     out_of_core,
     {ZAV_SORT_PHASE_DISTRIBUTE, ZAV_SORT_PHASE_SORT}},
    {"out of core by steps", 200000, true, 2, out_of_core, {ZAV_SORT_PHASE_SORT}},
};

// The work of a phase of a table of `bytes` bytes, as progress counts it.
std::int64_t phase_total(int phase, std::size_t bytes) {
    return static_cast<std::int64_t>(phase == ZAV_SORT_PHASE_DISTRIBUTE ? 2 * bytes : bytes);
}

// Each phase begins at 0, never goes down, ends at its total, which is its
// work; every call is made on the calling thread.
void expect_whole_progress(const Heard& heard, const std::vector<int>& phases, std::size_t bytes,
                           const std::string& what) {
    EXPECT_FALSE(heard.off_thread) << what;
    EXPECT_EQ(heard.phases(), phases) << what;
    for (std::size_t k = 0; k < heard.calls.size(); ++k) {
        const Heard::Call& call = heard.calls[k];
        const bool first = k == 0 || heard.calls[k - 1].phase != call.phase;
        const bool last = k + 1 == heard.calls.size() || heard.calls[k + 1].phase != call.phase;
        EXPECT_EQ(call.total, phase_total(call.phase, bytes)) << what << ", call " << k;
        if (first) {
            EXPECT_EQ(call.done, 0) << what << ", call " << k;
        } else {
            EXPECT_GT(call.done, heard.calls[k - 1].done) << what << ", call " << k;
        }
        if (last) {
            EXPECT_EQ(call.done, call.total) << what << ", call " << k;
        }
    }
}

TEST(CApi, ProgressRisesToEachPhasesTotalOnTheCallingThread) {
    TempDir dir;
    for (const FileJob& job : file_jobs) {
        const Bytes input = two_columns(job.rows, job.ties);
        write_bytes(dir.file("in.zav"), input);
        Heard heard;
        const zav_sort_options options = heard.options(2, job.threads, job.budget);
        zav_sort_result result = ZAV_SORT_RESULT_INIT;
        ASSERT_EQ(zav_sort_file_ex(dir.file("in.zav").c_str(), dir.file("out.zav").c_str(),
                                   &options, &result),
                  ZAV_SORT_OK)
            << job.name;
        EXPECT_EQ(result.status, ZAV_SORT_OK);
        EXPECT_EQ(result.phase, job.phases.back()) << job.name;
        EXPECT_EQ(read_bytes(dir.file("out.zav")),
                  plain_sorted({ZAV_SORT_DOUBLE, 0, std::int64_t(job.rows), 2, 0}, input))
            << job.name;
        expect_whole_progress(heard, job.phases, input.size(), job.name);
    }
    // The buffer sort: rows moved in place, and wide rows moved at the end.
    for (const ApiCase& c :
         {ApiCase{ZAV_SORT_DOUBLE, 0, 100000, 2, 0}, ApiCase{ZAV_SORT_INT32, 1, 20000, 40, 3}}) {
        const Bytes input = table_for(c, 5);
        Bytes sorted = input;
        Heard heard;
        zav_sort_options options = heard.options(c.columns, 4, 0);
        options.kind = c.kind;
        options.descending = c.descending;
        options.key_column = c.key_column;
        ASSERT_EQ(zav_sort_rows_ex(sorted.data(), c.rows, &options, nullptr), ZAV_SORT_OK)
            << describe(c);
        EXPECT_EQ(sorted, plain_sorted(c, input)) << describe(c);
        expect_whole_progress(heard, {ZAV_SORT_PHASE_SORT}, input.size(), describe(c));
    }
}

// A cancel asked as each phase begins stops the job in that phase, with what
// an interrupt leaves: before the writing the output as it was (a new one
// removed), after it a prefix of the sorted table.
TEST(CApi, ACancelStopsAFileJobInEachPhase) {
    TempDir dir;
    const Bytes old_output(100, 7);
    const std::string out = dir.file("out.zav");
    for (const FileJob& job : file_jobs) {
        const Bytes input = two_columns(job.rows, job.ties);
        const Bytes sorted =
            plain_sorted({ZAV_SORT_DOUBLE, 0, std::int64_t(job.rows), 2, 0}, input);
        write_bytes(dir.file("in.zav"), input);
        for (int phase : job.phases)
            for (bool existing : {false, true}) {
                const std::string what = std::string(job.name) + ", phase " +
                                         std::to_string(phase) + (existing ? ", old output" : "");
                std::filesystem::remove(out);
                if (existing)
                    write_bytes(out, old_output);
                Heard heard;
                heard.cancel_in = phase;
                const zav_sort_options options = heard.options(2, job.threads, job.budget);
                zav_sort_result result = ZAV_SORT_RESULT_INIT;
                EXPECT_EQ(
                    zav_sort_file_ex(dir.file("in.zav").c_str(), out.c_str(), &options, &result),
                    ZAV_SORT_CANCELLED)
                    << what;
                EXPECT_EQ(result.status, ZAV_SORT_CANCELLED) << what;
                EXPECT_EQ(result.system_error, 0) << what;
                EXPECT_EQ(result.phase, phase) << what;
                EXPECT_FALSE(heard.off_thread) << what;
                // The phase was the last one heard, and it did not end.
                EXPECT_EQ(heard.phases().back(), phase) << what;
                const bool written = job.budget != 0 || phase == ZAV_SORT_PHASE_WRITE ||
                                     (job.threads > 1 && phase == ZAV_SORT_PHASE_SORT);
                if (!written) {
                    EXPECT_EQ(std::filesystem::exists(out), existing) << what;
                    if (existing) {
                        EXPECT_EQ(read_bytes(out), old_output) << what;
                    }
                    continue;
                }
                const Bytes left = read_bytes(out);
                ASSERT_LE(left.size(), sorted.size()) << what;
                EXPECT_TRUE(std::equal(left.begin(), left.end(), sorted.begin())) << what;
            }
    }
}

// A buffer sort cancelled before it starts, or before wide rows are moved
// into their order, leaves the rows as they were; rows sorted in place are
// sorted once the sort has begun.
TEST(CApi, ACancelledBufferSortLeavesTheRowsAsTheyWere) {
    struct Cancel {
        ApiCase table;
        int from_ask;
        int status;
    };
    const ApiCase narrow{ZAV_SORT_DOUBLE, 0, 50000, 2, 1};
    const ApiCase wide{ZAV_SORT_DOUBLE, 1, 20000, 12, 0};
    for (const Cancel& c :
         {Cancel{narrow, 1, ZAV_SORT_CANCELLED}, Cancel{wide, 1, ZAV_SORT_CANCELLED},
          Cancel{wide, 2, ZAV_SORT_CANCELLED}, Cancel{narrow, 2, ZAV_SORT_OK}}) {
        const std::string what = describe(c.table) + ", from ask " + std::to_string(c.from_ask);
        const Bytes input = table_for(c.table, 9);
        Bytes rows = input;
        Heard heard;
        heard.cancel_from_ask = c.from_ask;
        zav_sort_options options = heard.options(c.table.columns, 4, 0);
        options.key_column = c.table.key_column;
        options.descending = c.table.descending;
        zav_sort_result result = ZAV_SORT_RESULT_INIT;
        EXPECT_EQ(zav_sort_rows_ex(rows.data(), c.table.rows, &options, &result), c.status) << what;
        EXPECT_EQ(result.phase, ZAV_SORT_PHASE_SORT) << what;
        EXPECT_EQ(rows, c.status == ZAV_SORT_OK ? plain_sorted(c.table, input) : input) << what;
        EXPECT_FALSE(heard.off_thread) << what;
    }
}

// Every failure gives its status, the system's error number where there is
// one, and the phase it came in; nothing is left changed.
TEST(CApi, FailuresGiveTheirStatusErrorAndPhase) {
    TempDir dir;
    const std::string in = dir.file("in.zav");
    const std::string out = dir.file("out.zav");
    const std::string busy = dir.file("busy.zav");
    write_bytes(in, bytes_of(std::vector<double>{3, 1, 2, 0, 5, 4}));
    write_bytes(dir.file("odd.zav"), Bytes(12, 0));
    write_bytes(out, Bytes{1, 2, 3});
    OutputFile holder;
    ASSERT_EQ(open_output(busy.c_str(), holder), 0);
    struct Failure {
        const char* name;
        std::string input, output;
        void (*change)(zav_sort_options&);
        int status, system_error, phase;
    };
    auto same = [](zav_sort_options&) {};
    const Failure failures[] = {
        {"missing input", dir.file("missing.zav"), out, same, ZAV_SORT_ERROR_INPUT, ENOENT,
         ZAV_SORT_PHASE_NONE},
        {"size no whole number of rows", in, out, [](zav_sort_options& o) { o.columns = 4; },
         ZAV_SORT_ERROR_FORMAT, 0, ZAV_SORT_PHASE_READ},
        {"size no whole number of doubles", dir.file("odd.zav"), out, same, ZAV_SORT_ERROR_FORMAT,
         0, ZAV_SORT_PHASE_NONE},
        {"output folder missing", in, dir.file("no/such/out.zav"), same, ZAV_SORT_ERROR_OUTPUT,
         ENOENT, ZAV_SORT_PHASE_NONE},
        {"same file", in, dir.path.string() + "/./in.zav", same, ZAV_SORT_ERROR_SAME_FILE, 0,
         ZAV_SORT_PHASE_NONE},
        {"busy output", in, busy, same, ZAV_SORT_ERROR_BUSY, EWOULDBLOCK, ZAV_SORT_PHASE_NONE},
#if !defined(_WIN32)
        {"full disk", in, "/dev/full", [](zav_sort_options& o) { o.threads = 1; },
         ZAV_SORT_ERROR_OUTPUT, ENOSPC, ZAV_SORT_PHASE_WRITE},
#endif
        {"no such kind", in, out, [](zav_sort_options& o) { o.kind = 7; }, ZAV_SORT_ERROR_ARGUMENT,
         0, ZAV_SORT_PHASE_NONE},
        {"no columns", in, out, [](zav_sort_options& o) { o.columns = 0; }, ZAV_SORT_ERROR_ARGUMENT,
         0, ZAV_SORT_PHASE_NONE},
        {"key column past the last", in, out, [](zav_sort_options& o) { o.key_column = 2; },
         ZAV_SORT_ERROR_ARGUMENT, 0, ZAV_SORT_PHASE_NONE},
        {"negative threads", in, out, [](zav_sort_options& o) { o.threads = -1; },
         ZAV_SORT_ERROR_ARGUMENT, 0, ZAV_SORT_PHASE_NONE},
        {"budget below 1 MiB and 8 rows", in, out,
         [](zav_sort_options& o) { o.memory_budget = (1 << 20) + 8 * 16 - 1; },
         ZAV_SORT_ERROR_ARGUMENT, 0, ZAV_SORT_PHASE_NONE},
        {"size field too small", in, out,
         [](zav_sort_options& o) { o.size = sizeof(zav_sort_options) - 1; },
         ZAV_SORT_ERROR_ARGUMENT, 0, ZAV_SORT_PHASE_NONE},
        {"size field zero", in, out, [](zav_sort_options& o) { o.size = 0; },
         ZAV_SORT_ERROR_ARGUMENT, 0, ZAV_SORT_PHASE_NONE},
    };
    for (const Failure& f : failures) {
        zav_sort_options options = ZAV_SORT_OPTIONS_INIT;
        options.columns = 2;
        f.change(options);
        zav_sort_result result = ZAV_SORT_RESULT_INIT;
        EXPECT_EQ(zav_sort_file_ex(f.input.c_str(), f.output.c_str(), &options, &result), f.status)
            << f.name;
        EXPECT_EQ(result.status, f.status) << f.name;
        EXPECT_EQ(result.system_error, f.system_error) << f.name;
        EXPECT_EQ(result.phase, f.phase) << f.name;
        EXPECT_EQ(read_bytes(out), (Bytes{1, 2, 3})) << f.name;
        // The same options for a buffer, where they apply to one.
        if (f.status == ZAV_SORT_ERROR_ARGUMENT) {
            Bytes rows = bytes_of(std::vector<double>{3, 1, 2, 0});
            zav_sort_result buffer_result = ZAV_SORT_RESULT_INIT;
            EXPECT_EQ(zav_sort_rows_ex(rows.data(), 2, &options, &buffer_result),
                      options.memory_budget != 0 ? ZAV_SORT_OK : ZAV_SORT_ERROR_ARGUMENT)
                << f.name;
            EXPECT_EQ(buffer_result.status,
                      options.memory_budget != 0 ? ZAV_SORT_OK : ZAV_SORT_ERROR_ARGUMENT)
                << f.name;
        }
    }
    close_output(holder);
    EXPECT_EQ(read_bytes(in), bytes_of(std::vector<double>{3, 1, 2, 0, 5, 4}));

    // No options, no names, and a result too small to be filled, which is
    // left as it was.
    zav_sort_options options = ZAV_SORT_OPTIONS_INIT;
    options.columns = 2;
    zav_sort_result result = ZAV_SORT_RESULT_INIT;
    EXPECT_EQ(zav_sort_file_ex(in.c_str(), out.c_str(), nullptr, &result), ZAV_SORT_ERROR_ARGUMENT);
    EXPECT_EQ(result.status, ZAV_SORT_ERROR_ARGUMENT);
    EXPECT_EQ(zav_sort_file_ex(nullptr, out.c_str(), &options, nullptr), ZAV_SORT_ERROR_ARGUMENT);
    EXPECT_EQ(zav_sort_rows_ex(nullptr, 2, &options, nullptr), ZAV_SORT_ERROR_ARGUMENT);
    zav_sort_result small = ZAV_SORT_RESULT_INIT;
    small.size = sizeof small - 1;
    small.status = 77;
    EXPECT_EQ(zav_sort_file_ex(in.c_str(), out.c_str(), &options, &small), ZAV_SORT_ERROR_ARGUMENT);
    EXPECT_EQ(small.status, 77);
    EXPECT_EQ(read_bytes(out), (Bytes{1, 2, 3}));
}

// Options and results from a newer header, larger than this library's, are
// read and filled as far as the library knows them.
TEST(CApi, LargerRecordsAreReadAsFarAsKnown) {
    struct NewerOptions {
        zav_sort_options known;
        unsigned char more[24];
    } options;
    options.known = zav_sort_options ZAV_SORT_OPTIONS_INIT;
    options.known.size = sizeof options;
    options.known.columns = 2;
    options.known.descending = 1;
    std::memset(options.more, 0x5a, sizeof options.more);
    struct NewerResult {
        zav_sort_result known;
        unsigned char more[24];
    } result;
    result.known = zav_sort_result ZAV_SORT_RESULT_INIT;
    result.known.size = sizeof result;
    std::memset(result.more, 0x5a, sizeof result.more);
    Bytes rows = bytes_of(std::vector<double>{3, 1, 2, 0, 5, 4});
    ASSERT_EQ(zav_sort_rows_ex(rows.data(), 3, &options.known, &result.known), ZAV_SORT_OK);
    EXPECT_EQ(rows, bytes_of(std::vector<double>{5, 4, 3, 1, 2, 0}));
    EXPECT_EQ(result.known.status, ZAV_SORT_OK);
    EXPECT_EQ(result.known.phase, ZAV_SORT_PHASE_SORT);
    EXPECT_EQ(result.more[0], 0x5a);
}

// Two jobs at once on two threads, each on files and a buffer of its own,
// each with its callbacks: each gives the plain procedure's bytes.
TEST(CApi, JobsOnTwoThreadsAtOnceEachGiveTheirBytes) {
    TempDir dir;
    struct Lane {
        std::string in, out;
        Bytes file_input, buffer_input, buffer;
        ApiCase file_case, buffer_case;
        int file_status = -100, buffer_status = -100;
        Heard heard;
    };
    Lane lanes[2];
    const ApiCase file_cases[2] = {{ZAV_SORT_DOUBLE, 0, 150000, 2, 0},
                                   {ZAV_SORT_INT32, 1, 120000, 3, 2}};
    const ApiCase buffer_cases[2] = {{ZAV_SORT_INT32, 0, 150000, 1, 0},
                                     {ZAV_SORT_DOUBLE, 1, 30000, 12, 5}};
    for (int k = 0; k < 2; ++k) {
        Lane& lane = lanes[k];
        lane.in = dir.file("in" + std::to_string(k) + ".zav");
        lane.out = dir.file("out" + std::to_string(k) + ".zav");
        lane.file_case = file_cases[k];
        lane.buffer_case = buffer_cases[k];
        lane.file_input = table_for(lane.file_case, 20 + k);
        lane.buffer_input = table_for(lane.buffer_case, 30 + k);
        lane.buffer = lane.buffer_input;
        write_bytes(lane.in, lane.file_input);
    }
    std::atomic<int> ready{0};
    auto run = [&](Lane& lane) {
        lane.heard.caller = std::this_thread::get_id();
        ++ready;
        while (ready.load() < 2)
            std::this_thread::yield();
        zav_sort_options options = lane.heard.options(lane.file_case.columns, 4, 0);
        options.kind = lane.file_case.kind;
        options.descending = lane.file_case.descending;
        options.key_column = lane.file_case.key_column;
        lane.file_status = zav_sort_file_ex(lane.in.c_str(), lane.out.c_str(), &options, nullptr);
        options.columns = lane.buffer_case.columns;
        options.kind = lane.buffer_case.kind;
        options.descending = lane.buffer_case.descending;
        options.key_column = lane.buffer_case.key_column;
        lane.buffer_status =
            zav_sort_rows_ex(lane.buffer.data(), lane.buffer_case.rows, &options, nullptr);
    };
    std::thread other(run, std::ref(lanes[1]));
    run(lanes[0]);
    other.join();
    for (Lane& lane : lanes) {
        EXPECT_EQ(lane.file_status, ZAV_SORT_OK) << describe(lane.file_case);
        EXPECT_EQ(read_bytes(lane.out), plain_sorted(lane.file_case, lane.file_input))
            << describe(lane.file_case);
        EXPECT_EQ(lane.buffer_status, ZAV_SORT_OK) << describe(lane.buffer_case);
        EXPECT_EQ(lane.buffer, plain_sorted(lane.buffer_case, lane.buffer_input))
            << describe(lane.buffer_case);
        EXPECT_FALSE(lane.heard.off_thread);
    }
}

TEST(CApi, VersionAndStatusTexts) {
    EXPECT_STREQ(zav_sort_version(), ZAV_SORT_VERSION);
    EXPECT_EQ(std::string(ZAV_SORT_VERSION), std::to_string(ZAV_SORT_VERSION_MAJOR) + "." +
                                                 std::to_string(ZAV_SORT_VERSION_MINOR));
    EXPECT_EQ(zav_sort_version_number(), ZAV_SORT_VERSION_NUMBER);
    EXPECT_EQ(ZAV_SORT_VERSION_NUMBER, ZAV_SORT_VERSION_MAJOR * 10000 +
                                           ZAV_SORT_VERSION_MINOR * 100 + ZAV_SORT_VERSION_PATCH);
    EXPECT_STREQ(zav_sort_status_text(ZAV_SORT_CANCELLED), "cancelled");
    EXPECT_STREQ(zav_sort_status_text(ZAV_SORT_ERROR_MEMORY), "not enough memory");
    EXPECT_STREQ(zav_sort_status_text(ZAV_SORT_ERROR_BUSY),
                 "another job is writing the output file");
    EXPECT_STREQ(zav_sort_status_text(12345), "unknown status");
}

} // namespace
