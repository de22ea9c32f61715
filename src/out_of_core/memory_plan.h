// How much memory a sort job may use: the default budget of this process,
// and the least budget a table of a given row width can be sorted within.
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

} // namespace zav_sort
