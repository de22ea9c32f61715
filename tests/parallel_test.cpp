// Work spread over threads: every task runs once, whatever the thread count,
// also when a run starts another run from inside it or two threads start runs
// at once (the kept helpers serve one run; the other starts its own threads).
#include "platform/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

using namespace zav_sort;

namespace {

// Runs `tasks` tasks on `threads` threads; true when each ran exactly once.
bool every_task_once(int threads, std::int64_t tasks) {
    std::unique_ptr<std::atomic<int>[]> calls(new std::atomic<int>[tasks + 1]());
    for_each_task(threads, tasks, [&](std::int64_t k) { calls[k].fetch_add(1); });
    for (std::int64_t k = 0; k < tasks; ++k)
        if (calls[k].load() != 1)
            return false;
    return true;
}

TEST(Parallel, EveryTaskRunsOnceOnEveryThreadCount) {
    // Rising, then falling thread counts: the helpers grow, then serve fewer.
    const int thread_counts[] = {1, 2, 3, 15, 40, 4, 2};
    const std::int64_t task_counts[] = {0, 1, 7, 1000};
    for (int threads : thread_counts)
        for (std::int64_t tasks : task_counts)
            EXPECT_TRUE(every_task_once(threads, tasks))
                << "threads=" << threads << " tasks=" << tasks;
}

TEST(Parallel, ARunInsideARunAndRunsFromTwoThreadsFinish) {
    std::atomic<int> inner_ok{0};
    for_each_task(4, 8, [&](std::int64_t) {
        if (every_task_once(3, 50))
            inner_ok.fetch_add(1);
    });
    EXPECT_EQ(inner_ok.load(), 8);

    std::atomic<int> side_ok{0};
    std::thread side([&] {
        for (int k = 0; k < 200; ++k)
            side_ok.fetch_add(every_task_once(3, 20) ? 1 : 0);
    });
    int main_ok = 0;
    for (int k = 0; k < 200; ++k)
        main_ok += every_task_once(5, 20) ? 1 : 0;
    side.join();
    EXPECT_EQ(main_ok, 200);
    EXPECT_EQ(side_ok.load(), 200);
}

} // namespace
