// Running one piece of work on several threads with std::thread only. A
// thread that cannot be started is simply missing: the work is written so
// that any number of copies, the current thread at least, finish the job.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace parallel_detail {

// Threads that wait between runs, so that a run does not pay for starting
// its threads: 14 took about 0.5 ms to start and join, and a sort runs a
// dozen steps on them. One run at a time has them; a run that comes while
// they are taken (from inside a run, or from another thread) starts threads
// of its own. They live as long as the process, which ends them: waiting,
// they hold nothing.
class Helpers {
  public:
    // Calls work() once on each of up to `count` helpers and on this thread,
    // and returns when all have returned; false, calling nothing, when the
    // helpers are taken.
    template <class Work> bool run(int count, Work& work) {
        std::unique_lock<std::mutex> hold(mutex_);
        if (taken_)
            return false;
        taken_ = true;
        grow(count);
        job_ = [](void* w) { (*static_cast<Work*>(w))(); };
        context_ = &work;
        wanted_ = std::min(count, static_cast<int>(threads_.size()));
        started_ = 0;
        ended_ = 0;
        ++generation_;
        hold.unlock();
        wake_.notify_all();
        work();
        hold.lock();
        done_.wait(hold, [this] { return ended_ == wanted_; });
        taken_ = false;
        return true;
    }

  private:
    // Under the lock. A helper starts with the run it has not yet seen.
    void grow(int count) {
        try {
            while (static_cast<int>(threads_.size()) < count)
                threads_.emplace_back([this, seen = generation_] { serve(seen); });
        } catch (const std::system_error&) {
            // Fewer helpers than asked: the run goes on with those there are.
        } catch (const std::bad_alloc&) {
        }
    }
    void serve(std::uint64_t seen) {
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            wake_.wait(hold, [&] { return generation_ != seen; });
            seen = generation_;
            if (started_ == wanted_)
                continue;
            ++started_;
            void (*job)(void*) = job_;
            void* context = context_;
            hold.unlock();
            job(context);
            hold.lock();
            if (++ended_ == wanted_)
                done_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_; // a new run
    std::condition_variable done_; // every helper of the run has returned
    std::vector<std::thread> threads_;
    bool taken_ = false;
    std::uint64_t generation_ = 0; // runs so far
    int wanted_ = 0;               // helpers the run asks for
    int started_ = 0;
    int ended_ = 0;
    void (*job_)(void*) = nullptr;
    void* context_ = nullptr;
};

// The process's helpers; null without memory for them.
inline Helpers* helpers() {
    static Helpers* const kept = new (std::nothrow) Helpers;
    return kept;
}

} // namespace parallel_detail

// Runs `work` on the current thread and on up to threads - 1 helpers.
template <class Work> void run_on_threads(int threads, Work& work) {
    if (threads > 1) {
        parallel_detail::Helpers* kept = parallel_detail::helpers();
        if (kept != nullptr && kept->run(threads - 1, work))
            return;
    }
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
