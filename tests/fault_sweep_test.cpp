// Every allocation and every thread start of a job made to fail in the
// tests' zav-sort-faults copy of the tool (fault_hooks.cpp). A clean run
// counts the job's allocations and thread starts; then the job is run for
// every k with the k-th of them failing, and again with every one from the
// k-th on failing (memory that ran out stays out). A failed allocation may
// only make the job take a slower way to the same bytes (exit 0) or fail it
// cleanly: exit 1, the no-memory message or, where opening a file is what
// failed, the open message, and the output as it was (or, once the writing
// had begun, a start of the sorted table). A failed thread start may only
// leave its work to the threads that did start: exit 0 and the same bytes.
// The cases reach every way of the sort: both kinds and directions, narrow
// and wide rows, distinct and tied keys, bad pivots, presorted tables, one
// and several threads, the writers that follow the sort and those after it.
//
// Skipped where the tool is not a native Linux process (a runner is set).
#include "plain_sort.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

using namespace zav_sort;

namespace {

enum class Keys { Distinct, Tied, Ascending, Descending, OrganPipe, HalfSine };

struct SweepCase {
    const char* name;
    ElementKind kind;
    Keys keys;
    std::int64_t rows;
    int nsl;
    int sl; // counted from 1
    bool decr;
    int threads;
    bool old_output = false; // an earlier output is there before the run
    bool long_names = false; // file names too long for a string's inline buffer
    int pam = 0;             // a memory budget in MiB that sends the table out of core
};

// Up to 15 rows of 64 KiB, the smallest tables that take the ways of many
// rows: from 4096 rows the test for distinct keys and the radix sort, from
// 65536 rows teams of threads, from 131072 the radix sort of all threads;
// rows of more than 64 bytes are sorted through (key, row) entries.
const SweepCase cases[] = {
    {"DistinctDoublesOneThread", ElementKind::Double, Keys::Distinct, 8192, 2, 1, false, 1},
    {"DistinctLongsDescendingAllThreads", ElementKind::Long, Keys::Distinct, 140000, 2, 2, true, 4},
    {"TiedDoublesTeams", ElementKind::Double, Keys::Tied, 150000, 2, 1, false, 4},
    {"TiedLongsDescendingOverAnOldOutput", ElementKind::Long, Keys::Tied, 20000, 3, 3, true, 1,
     true},
    {"WideDistinctDoubles", ElementKind::Double, Keys::Distinct, 6000, 9, 5, false, 3},
    {"WideTiedLongsDescending", ElementKind::Long, Keys::Tied, 5000, 17, 1, true, 1},
    {"WideTiedDoublesTeams", ElementKind::Double, Keys::Tied, 70000, 9, 2, false, 4},
    {"OrganPipeLongs", ElementKind::Long, Keys::OrganPipe, 12000, 2, 1, false, 1},
    {"HalfSineDoublesDescending", ElementKind::Double, Keys::HalfSine, 12000, 2, 2, true, 3},
    {"AscendingDoubles", ElementKind::Double, Keys::Ascending, 8192, 2, 1, false, 4},
    {"ReversedLongs", ElementKind::Long, Keys::Descending, 8192, 4, 2, false, 4},
    {"LongFileNames", ElementKind::Double, Keys::Tied, 3000, 2, 1, false, 1, false, true},
    // Tables of 2.4 MB within a budget of 2 MiB: steps on the file, parts
    // sorted in memory, and distinct keys sorted by ranges. (A shape that
    // takes tree steps is left out: without memory for its tree it falls back
    // to ordinary steps on the file, exact but far too slow for a sweep.)
    {"OutOfCoreTiedDoubles", ElementKind::Double, Keys::Tied, 150000, 2, 1, false, 4, true, false,
     2},
    {"OutOfCoreDistinctLongsDescending", ElementKind::Long, Keys::Distinct, 300000, 2, 2, true, 3,
     false, false, 2},
};

void PrintTo(const SweepCase& c, std::ostream* out) {
    *out << c.name;
}

std::uint64_t mixed(std::uint64_t x) {
    x = (x ^ (x >> 31)) * 0x9e3779b97f4a7c15ULL;
    return x ^ (x >> 29);
}

std::int64_t key_of(const SweepCase& c, std::int64_t r) {
    const std::int64_t n = c.rows;
    switch (c.keys) {
    case Keys::Distinct: // an odd multiplier is a bijection of 32-bit values
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(r) * 2654435761U);
    case Keys::Tied:
        return static_cast<std::int64_t>(mixed(static_cast<std::uint64_t>(r)) % 1000) - 500;
    case Keys::Ascending:
        return r;
    case Keys::Descending:
        return -r;
    case Keys::OrganPipe:
        return r < n / 2 ? r : n - 1 - r;
    case Keys::HalfSine:
        return std::llround(1000 * std::sin(3.141592653589793 * static_cast<double>(r) /
                                            static_cast<double>(n - 1)));
    }
    return 0;
}

// The case's table: its keys in column sl, the other cells tell the rows apart.
template <class T> Bytes table_of(const SweepCase& c) {
    std::vector<T> cells(static_cast<std::size_t>(c.rows * c.nsl));
    for (std::int64_t r = 0; r < c.rows; ++r) {
        for (int col = 0; col < c.nsl; ++col) {
            const std::int64_t value =
                col == c.sl - 1
                    ? key_of(c, r)
                    : static_cast<std::int32_t>(mixed(static_cast<std::uint64_t>(r * c.nsl + col)));
            cells[static_cast<std::size_t>(r * c.nsl + col)] = static_cast<T>(value);
        }
    }
    return bytes_of(cells);
}

// The input sorted by the plain procedure.
Bytes plain_sorted(const Bytes& input, const SweepCase& c) {
    ValueTable table = value_table_of(input, c.kind);
    EXPECT_EQ(sort_rows(table, 0, c.rows - 1, c.nsl, c.sl - 1,
                        c.decr ? Direction::Descending : Direction::Ascending),
              0);
    return bytes_of_table(table);
}

const std::string no_memory = "Chyba: nelze alokovat pamet\n";
const std::string cannot_open = "Chyba: soubor nelze otevrit\n";

// One case's folder, input, expected output and command line.
struct Job {
    const SweepCase& c;
    TempDir dir;
    TempDir counts_dir; // the clean run's counts, outside the job's folder
    std::string input_name;
    std::string output_name;
    Bytes input;
    Bytes expected;
    Bytes old_output;
    std::vector<std::string> words;

    explicit Job(const SweepCase& c_) : c(c_) {
        const std::string tail = c.long_names ? "-with-a-name-longer-than-fifteen.zav" : ".zav";
        input_name = "in" + tail;
        output_name = "out" + tail;
        input = c.kind == ElementKind::Double ? table_of<double>(c) : table_of<std::int32_t>(c);
        expected = plain_sorted(input, c);
        if (c.old_output)
            old_output = Bytes(100, 7);
        write_bytes(dir.file(input_name), input);
        words = {"-fic", input_name,
                 "-foc", output_name,
                 "-nsl", std::to_string(c.nsl),
                 "-sl",  std::to_string(c.sl),
                 "-nvl", std::to_string(c.threads)};
        if (c.kind == ElementKind::Long)
            words.push_back("-long");
        if (c.decr)
            words.push_back("-decr");
        if (c.pam > 0)
            words.insert(words.end(), {"-pam", std::to_string(c.pam)});
    }

    // Runs the job with `variable` set to `value` (none when null), the
    // output first put back as it was.
    ToolRun run(const char* variable, const std::string& value) {
        std::filesystem::remove(dir.file(output_name));
        if (c.old_output)
            write_bytes(dir.file(output_name), old_output);
        if (variable != nullptr)
            ::setenv(variable, value.c_str(), 1);
        RunLimits limits;
        limits.timeout_seconds = 30;
        ToolRun result = run_program({ZAV_SORT_FAULTS_BIN}, dir, words, limits);
        if (variable != nullptr)
            ::unsetenv(variable);
        return result;
    }

    // The allocations and thread starts of a clean run, which must sort.
    std::pair<long, long> count_points() {
        const std::string counts = counts_dir.file("counts");
        ::setenv("ZAV_SORT_FAULT_COUNTS", counts.c_str(), 1);
        const ToolRun clean = run(nullptr, "");
        ::unsetenv("ZAV_SORT_FAULT_COUNTS");
        EXPECT_EQ(clean.status, 0) << clean.out;
        EXPECT_TRUE(read_bytes(dir.file(output_name)) == expected) << "the clean run";
        long allocations = 0;
        long thread_starts = 0;
        if (std::FILE* file = std::fopen(counts.c_str(), "r")) {
            if (std::fscanf(file, "%ld %ld", &allocations, &thread_starts) != 2)
                allocations = thread_starts = 0;
            std::fclose(file);
        }
        EXPECT_GT(allocations, 0) << "no count of the clean run";
        std::printf("%s: %ld allocations, %ld thread starts\n", c.name, allocations, thread_starts);
        return {allocations, thread_starts};
    }

    // What is wrong with a run, or nothing. Exit 0 must give the sorted
    // bytes; exit 1 its message, and the output as it was or a start of the
    // sorted table.
    std::string fault_in(const ToolRun& run) const {
        const std::string path = dir.file(output_name);
        if (run.status == 0)
            return read_bytes(path) == expected ? "" : "exit 0 with other bytes";
        if (run.status != 1)
            return "exit " + std::to_string(run.status) + " (-1: crashed or hung): " + run.out;
        if (!ends_with(run.out, no_memory) && !ends_with(run.out, cannot_open))
            return "exit 1 without its message: " + run.out;
        if (!std::filesystem::exists(path))
            return c.old_output ? "the old output is gone" : "";
        const Bytes written = read_bytes(path);
        if (c.old_output && written == old_output)
            return "";
        if (written.size() < expected.size() &&
            std::equal(written.begin(), written.end(), expected.begin()))
            return "";
        return "exit 1 leaving an output that is no start of the sorted table";
    }
};

class FaultSweep : public testing::TestWithParam<SweepCase> {
  protected:
    void SetUp() override {
        if (!native_run())
            GTEST_SKIP() << "the injector is in a native Linux build of the tool";
    }
};

// The job's points that fail: the k-th alone, or every one from the k-th on,
// as memory that has run out stays out.
const char* const spellings[] = {"", "+"};

std::string which(const char* what, long k, long points, const std::string& spelling) {
    return std::string(what) + " " + std::to_string(k) + " of " + std::to_string(points) +
           (spelling.empty() ? "" : " and every later one");
}

// Every allocation of the job in turn fails.
TEST_P(FaultSweep, EachFailedAllocationSortsTheSameOrFailsCleanly) {
    Job job(GetParam());
    const long points = job.count_points().first;
    for (const std::string spelling : spellings) {
        for (long k = 1; k <= points; ++k) {
            const ToolRun run = job.run("ZAV_SORT_FAIL_ALLOC", std::to_string(k) + spelling);
            EXPECT_EQ(job.fault_in(run), "") << which("allocation", k, points, spelling);
        }
    }
    EXPECT_TRUE(read_bytes(job.dir.file(job.input_name)) == job.input) << "the input changed";
}

// Every thread start of the job in turn fails, alone or with every later
// one: the threads that started, the job's own at least, do all of the work.
TEST_P(FaultSweep, EachFailedThreadStartSortsTheSame) {
    Job job(GetParam());
    const long points = job.count_points().second;
    for (const std::string spelling : spellings) {
        for (long k = 1; k <= points; ++k) {
            const ToolRun run = job.run("ZAV_SORT_FAIL_THREAD", std::to_string(k) + spelling);
            const std::string what = which("thread start", k, points, spelling);
            EXPECT_EQ(run.status, 0) << what << ": " << run.out;
            EXPECT_TRUE(read_bytes(job.dir.file(job.output_name)) == job.expected) << what;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultSweep, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<SweepCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
