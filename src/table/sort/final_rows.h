// Telling the caller which rows already hold their place in the sorted
// table while the sort still works on others, so that they may be written
// out meanwhile. Every row is told at most once, and only once nothing of
// the sort touches it any more; rows never told are final when the sort
// returns.
#pragma once

#include <cstdint>

struct FinalRows {
    void* context = nullptr;
    void (*mark)(void* context, std::int64_t lo, std::int64_t hi) = nullptr;

    // Rows lo..hi-1 are final.
    void operator()(std::int64_t lo, std::int64_t hi) const {
        if (mark != nullptr && lo < hi)
            mark(context, lo, hi);
    }
};
