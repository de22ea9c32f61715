#include "out_of_core/memory_plan.h"

#include "platform/file_access.h"
#include "platform/process_limits.h"
#include "platform/thread_count.h"

namespace zav_sort {

namespace {

constexpr std::int64_t mib = std::int64_t{1} << 20;
constexpr std::int64_t most_bytes = INT64_MAX;

// The room left for the budget when no source says anything (a platform that
// reports neither its memory nor its limits).
constexpr std::int64_t unknown_room = 1024 * mib;

// What the code, the libraries, the console's buffers and the touched part of
// the threads' stacks take, whatever the table.
constexpr std::int64_t fixed_margin = 64 * mib;

// The smaller of two rooms, -1 standing for a room that is not known.
std::int64_t smaller_room(std::int64_t a, std::int64_t b) {
    if (a < 0)
        return b;
    if (b < 0)
        return a;
    return a < b ? a : b;
}

// `room` less `reserved`, at least 0; -1 stays unknown.
std::int64_t room_less(std::int64_t room, std::int64_t reserved) {
    if (room < 0)
        return -1;
    return room > reserved ? room - reserved : 0;
}

} // namespace

std::int64_t least_memory_budget(std::int64_t row_bytes) {
    const std::int64_t fixed = mib;
    if (row_bytes <= 0)
        return fixed;
    if (row_bytes > (most_bytes - fixed) / 8)
        return most_bytes;
    return fixed + 8 * row_bytes;
}

// The smallest of what the sources leave, each less what the job's threads
// reserve against it (thread_count.h), then less an eighth (the allocator's slack and the
// rest of the machine's work, which MemAvailable counts as free) and the
// fixed margin; never below the least budget of a row of one double.
std::int64_t default_memory_budget(int threads) {
    const std::int64_t count = sort_threads_for(threads);
    std::int64_t room = smaller_room(available_memory(), control_group_room());
    room = smaller_room(room, room_less(data_limit_room(), count * thread_data_reserve()));
    room = smaller_room(room, room_less(address_space_room(), count * thread_address_reserve()));
    if (room < 0)
        room = unknown_room;
    const std::int64_t budget = room - room / 8 - fixed_margin;
    const std::int64_t least = least_memory_budget(8);
    return budget > least ? budget : least;
}

} // namespace zav_sort
