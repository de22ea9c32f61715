// Telling the caller which rows already hold their place in the sorted
// table while the sort still works on others, so that they may be written
// out meanwhile. Every row is told at most once, and only once nothing of
// the sort touches it any more; rows never told are final when the sort
// returns.
#pragma once

#include <algorithm>
#include <cstdint>

namespace zav_sort {

struct FinalRows {
    void* context = nullptr;
    void (*mark)(void* context, std::int64_t lo, std::int64_t hi) = nullptr;
    // The threads the sort may keep busy while it tells of final rows, or 0
    // for all it has: the one who hears of them may want a core of its own
    // to write them out (see ThreadPlan in job/job_plan.h).
    int threads_beside = 0;

    // Rows lo..hi-1 are final.
    void operator()(std::int64_t lo, std::int64_t hi) const {
        if (mark != nullptr && lo < hi)
            mark(context, lo, hi);
    }
};

// The threads that work while `final_rows` hears of rows: those asked for,
// but no more than the caller leaves beside its own work.
inline int threads_beside_writer(const FinalRows& final_rows, int threads) {
    if (final_rows.mark == nullptr || final_rows.threads_beside <= 0)
        return threads;
    return std::max(1, std::min(threads, final_rows.threads_beside));
}

} // namespace zav_sort
