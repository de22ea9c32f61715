// Running one piece of work on several threads with std::thread only. A
// thread that cannot be started is simply missing: the work is written so
// that any number of copies, the current thread at least, finish the job.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

// Runs `work` on the current thread and on up to threads - 1 helpers.
template <class Work> void run_on_threads(int threads, Work& work) {
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(static_cast<std::size_t>(threads > 1 ? threads - 1 : 0));
        for (int t = 1; t < threads; ++t)
            helpers.emplace_back([&work] { work(); });
    } catch (const std::system_error&) {
        // Fewer helpers than asked: the ones started and this thread go on.
    } catch (const std::bad_alloc&) {
    }
    work();
    for (std::thread& helper : helpers)
        helper.join();
}

// Calls task(k) for k = 0 .. tasks-1, spread over the threads.
template <class Task> void for_each_task(int threads, std::int64_t tasks, const Task& task) {
    std::atomic<std::int64_t> next{0};
    auto work = [&] {
        for (std::int64_t k = next.fetch_add(1); k < tasks; k = next.fetch_add(1))
            task(k);
    };
    run_on_threads(static_cast<int>(std::min<std::int64_t>(threads, tasks)), work);
}
