#include "platform/parallel.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace zav_sort {

namespace {

// Threads that wait between runs, so that a run does not pay for starting
// its threads: starting and joining a dozen threads costs as much as a
// small step, and a sort runs a dozen steps on them. Runs may come from several threads at once and
// from inside other runs; a run with too few idle helpers starts more, up to most_helpers. Since
// any number of copies of a run's work finish it, a run ends as soon as its caller's copy returns
// and the helpers that took it have returned too: helpers that wake later find it gone. Helpers
// live as long as the process, which ends them: waiting, they hold nothing.
class Helpers {
  public:
    static constexpr int most_helpers = 256;

    // Calls job on this thread and on up to `count` idle helpers, and
    // returns when all of them have returned.
    void run(int count, ThreadJob job) {
        Run r{job, count};
        std::unique_lock<std::mutex> hold(mutex_);
        grow(count);
        try {
            open_.push_back(&r);
        } catch (const std::bad_alloc&) {
            r.wanted = 0; // no room to post it: this thread does it all
        }
        hold.unlock();
        wake_.notify_all();
        job.run(job.context);
        hold.lock();
        close(&r);
        done_.wait(hold, [&r] { return r.ended == r.started; });
    }

  private:
    struct Run {
        ThreadJob job;
        int wanted; // helpers it may still take
        int started = 0;
        int ended = 0;
    };

    // Under the lock: at least `count` helpers idle, as far as they start.
    void grow(int count) {
        try {
            while (idle_ < count && helpers_ < most_helpers) {
                std::thread([this] { serve(); }).detach();
                ++helpers_;
                ++idle_;
            }
        } catch (const std::system_error&) {
            // Fewer helpers than asked: the run goes on with those there are.
        } catch (const std::bad_alloc&) {
        }
    }
    // Under the lock: the run takes no more helpers.
    void close(Run* r) { open_.erase(std::remove(open_.begin(), open_.end(), r), open_.end()); }
    void serve() {
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            wake_.wait(hold, [this] { return !open_.empty(); });
            Run* r = open_.front();
            if (++r->started == r->wanted)
                close(r);
            --idle_;
            hold.unlock();
            r->job.run(r->job.context);
            hold.lock();
            ++idle_;
            ++r->ended;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_; // a run is open
    std::condition_variable done_; // a helper has returned from a run
    std::vector<Run*> open_;       // runs that still take helpers
    int helpers_ = 0;
    int idle_ = 0; // helpers not in a run
};

// The process's helpers; null without memory for them.
Helpers* helpers() {
    static Helpers* const kept = new (std::nothrow) Helpers;
    return kept;
}

} // namespace

void run_on_threads(int threads, ThreadJob job) {
    Helpers* kept = threads > 1 ? helpers() : nullptr;
    if (kept != nullptr) {
        kept->run(threads - 1, job);
        return;
    }
    // Without the kept helpers, this run starts and joins its own.
    std::vector<std::thread> started;
    try {
        started.reserve(static_cast<std::size_t>(threads > 1 ? threads - 1 : 0));
        for (int t = 1; t < threads; ++t)
            started.emplace_back([job] { job.run(job.context); });
    } catch (const std::system_error&) {
        // Fewer helpers than asked: the ones started and this thread go on.
    } catch (const std::bad_alloc&) {
    }
    job.run(job.context);
    for (std::thread& helper : started)
        helper.join();
}

} // namespace zav_sort
