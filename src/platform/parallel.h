// Running one piece of work on several threads with std::thread only. A
// thread that cannot be started is simply missing: the work is written so
// that any number of copies, the current thread at least, finish the job.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace zav_sort {

// A piece of work that any number of threads may run at once: run(context).
struct ThreadJob {
    void (*run)(void* context);
    void* context;
};

// Runs `job` on the current thread and on up to threads - 1 helpers, and
// returns when every copy has returned. Helpers wait between runs, so that a
// run does not pay for starting its threads (parallel.cpp).
void run_on_threads(int threads, ThreadJob job);

// The same for any callable `work`.
template <class Work> void run_on_threads(int threads, Work& work) {
    run_on_threads(threads, ThreadJob{[](void* w) { (*static_cast<Work*>(w))(); }, &work});
}

// Calls task(k, own) for k = 0 .. tasks-1, spread over the threads, where
// `own` is what make_own() gave the thread that runs the task, once per thread.
template <class MakeOwn, class Task>
void for_each_task_with(int threads, std::int64_t tasks, const MakeOwn& make_own,
                        const Task& task) {
    std::atomic<std::int64_t> next{0};
    auto work = [&] {
        auto own = make_own();
        for (std::int64_t k = next.fetch_add(1); k < tasks; k = next.fetch_add(1))
            task(k, own);
    };
    run_on_threads(static_cast<int>(std::min<std::int64_t>(threads, tasks)), work);
}

// Calls task(k) for k = 0 .. tasks-1, spread over the threads.
template <class Task> void for_each_task(int threads, std::int64_t tasks, const Task& task) {
    for_each_task_with(
        threads, tasks, [] { return 0; }, [&](std::int64_t k, int) { task(k); });
}

} // namespace zav_sort
