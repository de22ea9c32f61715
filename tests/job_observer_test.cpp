// The sort job as the library runs it: it prints nothing, tells its observer
// its phases, the row count and the rows that are final, and stops when the
// observer asks, at its next safe point, leaving what an interrupt leaves:
// in memory the output as it was before the writing, or the blocks written
// so far; out of core the rows kept as final, a prefix of the sorted table.
#include "job/table_sort.h"
#include "plain_sort.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace zav_sort;

namespace {

constexpr std::int64_t nsl = 2;
constexpr std::int64_t row_bytes = nsl * 8;

// Rows of two doubles: keys scattered (distinct) or of 50 values (ties),
// and the row number beside each.
Bytes table_of(std::size_t rows, bool ties) {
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

Bytes plain_sorted(const Bytes& input) {
    ValueTable table = value_table_of(input, ElementKind::Double);
    EXPECT_EQ(sort_rows(table, 0, table.count / nsl - 1, nsl, 0, Direction::Ascending), 0);
    return bytes_of_table(table);
}

// Hears a job: what it tells, and a stop asked for once `stop_share` of
// `stop_phase` is done, or once a later phase has begun.
struct Listener {
    bool stop_wanted = false;
    JobPhase stop_phase = JobPhase::Read;
    double stop_share = 0;

    std::mutex mutex;
    std::vector<JobPhase> phases;
    std::int64_t total = 0;
    std::atomic<std::int64_t> done{0};
    std::vector<std::int64_t> row_counts;
    std::vector<std::pair<std::int64_t, std::int64_t>> finals;
    std::atomic<bool> stopping{false};
    JobPhase stopped_in = JobPhase::Read; // the phase when the stop was first asked

    JobObserver observer() {
        JobObserver o;
        o.context = this;
        o.phase = [](void* c, JobPhase phase, std::int64_t total) {
            auto& l = *static_cast<Listener*>(c);
            std::lock_guard<std::mutex> hold(l.mutex);
            l.phases.push_back(phase);
            l.total = total;
            l.done = 0;
        };
        o.advance = [](void* c, std::int64_t bytes) { static_cast<Listener*>(c)->done += bytes; };
        o.rows_known = [](void* c, std::int64_t rows) {
            static_cast<Listener*>(c)->row_counts.push_back(rows);
        };
        o.final_rows = [](void* c, std::int64_t lo, std::int64_t hi) {
            auto& l = *static_cast<Listener*>(c);
            std::lock_guard<std::mutex> hold(l.mutex);
            l.finals.emplace_back(lo, hi);
        };
        o.stop = [](void* c) {
            auto& l = *static_cast<Listener*>(c);
            std::lock_guard<std::mutex> hold(l.mutex);
            const bool begun =
                std::find(l.phases.begin(), l.phases.end(), l.stop_phase) != l.phases.end();
            if (l.stop_wanted && !l.stopping && begun &&
                (l.phases.back() != l.stop_phase ||
                 static_cast<double>(l.done) >= l.stop_share * static_cast<double>(l.total))) {
                l.stopping = true;
                l.stopped_in = l.phases.back();
            }
            return l.stopping.load();
        };
        return o;
    }

    // The rows told final, merged; each row told once at most.
    std::int64_t final_rows_told() {
        std::sort(finals.begin(), finals.end());
        std::int64_t reached = 0;
        std::int64_t count = 0;
        for (const auto& [lo, hi] : finals) {
            EXPECT_GE(lo, reached) << "a row told final twice";
            reached = hi;
            count += hi - lo;
        }
        return count;
    }
};

struct Job {
    const char* name;
    std::size_t rows;
    bool ties;
    int threads;
    std::int64_t budget;          // 0: the default, in memory
    std::vector<JobPhase> phases; // those of the whole job, in order
};

const std::int64_t out_of_core = std::int64_t{2} << 20;

const Job jobs[] = {
    {"in memory on one thread",
     200000,
     false,
     1,
     0,
     {JobPhase::Read, JobPhase::Sort, JobPhase::Write}},
    // Rows sorted in place on several threads are written as the sort goes:
    // the writing is the sort's phase.
    {"in memory, streamed", 200000, false, 4, 0, {JobPhase::Read, JobPhase::Sort}},
    {"out of core by ranges",
     200000,
     false,
     2,
     out_of_core,
     {JobPhase::Distribute, JobPhase::Sort}},
    {"out of core by steps", 200000, true, 2, out_of_core, {JobPhase::Sort}},
};

TEST(JobObserver, HearsTheWholeJobInOrderAndNothingIsPrinted) {
    TempDir dir;
    for (const Job& job : jobs) {
        const Bytes input = table_of(job.rows, job.ties);
        write_bytes(dir.file("in.zav"), input);
        Listener listener;
        const JobObserver observer = listener.observer();
        testing::internal::CaptureStdout();
        const JobOutcome outcome =
            sort_table_file(dir.file("in.zav").c_str(), dir.file("out.zav").c_str(), nsl, 0, 0, 0,
                            job.threads, &observer, job.budget);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << job.name;
        EXPECT_TRUE(outcome.ok()) << job.name;
        EXPECT_EQ(read_bytes(dir.file("out.zav")), plain_sorted(input)) << job.name;
        EXPECT_EQ(listener.phases, job.phases) << job.name;
        EXPECT_EQ(listener.row_counts, std::vector<std::int64_t>{std::int64_t(job.rows)})
            << job.name;
        const std::int64_t told = listener.final_rows_told();
        // Streamed, only the rows that the sort finds final early are told.
        if (job.threads == 1 || job.budget != 0) {
            EXPECT_EQ(told, std::int64_t(job.rows)) << job.name;
        } else {
            EXPECT_LE(told, std::int64_t(job.rows)) << job.name;
        }
    }
}

// A job stopped in each of its phases, right as it begins and halfway
// through it: Stopped, and the output as an interrupt leaves it.
TEST(JobObserver, AStopEndsTheJobAsAnInterruptWould) {
    TempDir dir;
    const Bytes old_output(100, 7);
    for (const Job& job : jobs) {
        const Bytes input = table_of(job.rows, job.ties);
        const Bytes sorted = plain_sorted(input);
        write_bytes(dir.file("in.zav"), input);
        for (JobPhase phase : job.phases) {
            for (double share : {0.0, 0.5}) {
                for (bool existing : {false, true}) {
                    const std::string what = std::string(job.name) + ", phase " +
                                             std::to_string(static_cast<int>(phase)) + ", share " +
                                             std::to_string(share) +
                                             (existing ? ", old output" : "");
                    std::filesystem::remove(dir.file("out.zav"));
                    if (existing)
                        write_bytes(dir.file("out.zav"), old_output);
                    Listener listener;
                    listener.stop_wanted = true;
                    listener.stop_phase = phase;
                    listener.stop_share = share;
                    const JobObserver observer = listener.observer();
                    const JobOutcome outcome =
                        sort_table_file(dir.file("in.zav").c_str(), dir.file("out.zav").c_str(),
                                        nsl, 0, 0, 0, job.threads, &observer, job.budget);
                    if (!listener.stopping) {
                        // The job ended before the share was reached.
                        EXPECT_TRUE(outcome.ok()) << what;
                        continue;
                    }
                    EXPECT_EQ(outcome.failure, JobFailure::Stopped) << what;
                    // In memory the output changes once the writing starts
                    // (streamed: before the sort); out of core at once.
                    const bool written = job.budget != 0 ||
                                         listener.stopped_in == JobPhase::Write ||
                                         (job.threads > 1 && listener.stopped_in == JobPhase::Sort);
                    if (!written) {
                        // Nothing was written: the output is as it was.
                        EXPECT_EQ(std::filesystem::exists(dir.file("out.zav")), existing) << what;
                        if (existing) {
                            EXPECT_EQ(read_bytes(dir.file("out.zav")), old_output) << what;
                        }
                        continue;
                    }
                    // The output holds a prefix of the sorted table: whole
                    // blocks in memory, whole rows out of core, and there
                    // every row told final.
                    ASSERT_TRUE(std::filesystem::exists(dir.file("out.zav"))) << what;
                    const Bytes left = read_bytes(dir.file("out.zav"));
                    ASSERT_LE(left.size(), sorted.size()) << what;
                    EXPECT_TRUE(std::equal(left.begin(), left.end(), sorted.begin())) << what;
                    EXPECT_LT(left.size(), sorted.size()) << what;
                    if (job.budget != 0) {
                        EXPECT_EQ(left.size() % row_bytes, 0u) << what;
                        EXPECT_LE(listener.final_rows_told() * row_bytes,
                                  static_cast<std::int64_t>(left.size()))
                            << what;
                    }
                }
            }
        }
    }
}

} // namespace
