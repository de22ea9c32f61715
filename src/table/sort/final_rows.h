// Telling the caller which rows already hold their place in the sorted
// table while the sort still works on others, so that they may be written
// out meanwhile. Every row is told at most once, and only once nothing of
// the sort touches it any more; rows never told are final when the sort
// returns.
#pragma once

#include <algorithm>
#include <cstdint>
#include <thread>

struct FinalRows {
    void* context = nullptr;
    void (*mark)(void* context, std::int64_t lo, std::int64_t hi) = nullptr;

    // Rows lo..hi-1 are final.
    void operator()(std::int64_t lo, std::int64_t hi) const {
        if (mark != nullptr && lo < hi)
            mark(context, lo, hi);
    }
};

// The threads that work beside one who hears of final rows and writes them
// out: that writer needs a core of its own, so the work leaves it one when
// `threads` would take every core: sharing a core halves the writer's rate.
inline int threads_beside_writer(const FinalRows& final_rows, int threads) {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    if (final_rows.mark == nullptr || cores < 2)
        return threads;
    return std::max(1, std::min(threads, cores - 1));
}
