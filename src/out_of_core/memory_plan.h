// How much memory a sort job may use: the default budget of this process,
// the least budget a table of a given row width can be sorted within,
// whether a table is sorted in memory within a budget, and how a sort out of
// core shares its budget out.
#pragma once

#include <cstdint>

namespace zav_sort {

// What this process may really use on this machine, less a margin: the
// smaller of the memory available, the control group's limit, the
// address-space and data limits, and what a 32-bit build can address; for a
// job on `threads` threads.
std::int64_t default_memory_budget(int threads);

// The least budget that sorts rows of `row_bytes` bytes: a few rows and the
// fixed overhead of the passes.
std::int64_t least_memory_budget(std::int64_t row_bytes);

// Whether a table of `table_bytes` bytes in rows of `row_bytes` bytes is
// sorted in memory within `budget` bytes: the table and what the fast sort
// takes beside it (fast_sort_working_bytes).
bool fits_in_memory(std::int64_t table_bytes, std::int64_t row_bytes, std::int64_t budget);

namespace out_of_core {

// How the budget is shared out: the bookkeeping, and one area that holds the
// pages during steps, a part during its sort in memory and, at its end, the
// tree of a chain of tree steps, beside the working memory of that sort.
// While a tree is kept the parts and the team steps have the area below it;
// else they have the whole area, and larger parts take fewer steps.
struct MemoryPlan {
    std::int64_t page_rows = 1;
    int slots = 2;
    std::int64_t area_bytes = 0;     // the whole area
    std::int64_t tree_offset = 0;    // the tree lies in the area from here on
    std::int64_t part_rows = 2;      // the most rows sorted in memory at once
    std::int64_t tree_part_rows = 2; // the same while a tree is kept
    std::int64_t sort_memory = 0;    // the working memory of that sort
    int block_shift = 6;             // the tree's blocks: 2^block_shift rows
    int team_threads = 1;            // the most threads of a team step
};

// The least budget asked for when a larger work area cannot be had.
constexpr std::int64_t smallest_budget = std::int64_t{1} << 20;

// The plan for a job on `threads` threads, for keys of `key_bytes` bytes.
MemoryPlan plan_memory(std::int64_t rows, std::int64_t row_bytes, std::int64_t key_bytes,
                       std::int64_t budget, int threads);

} // namespace out_of_core
} // namespace zav_sort
