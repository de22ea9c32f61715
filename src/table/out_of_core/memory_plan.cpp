#include "memory_plan.h"

#include "../file_access.h"
#include "../thread_count.h"

namespace {

constexpr std::int64_t mib = std::int64_t{1} << 20;
constexpr std::int64_t most_bytes = INT64_MAX;
constexpr bool wide_build = sizeof(void*) >= 8;

// The address space each thread of a job reserves, though it touches little
// of it: its stack (8 MiB, the usual default) and the allocator's arena for
// its allocations (glibc: 64 MiB on a 64-bit build, 1 MiB on a 32-bit one).
// The data limit counts the stack only: an arena's unused part is reserved
// without access.
constexpr std::int64_t thread_stack = 8 * mib;
constexpr std::int64_t thread_arena = wide_build ? 64 * mib : 1 * mib;

// All that a 32-bit build addresses: 2 GiB, the user address space of a
// 32-bit Windows program, and about what a 32-bit Linux program can still
// find in large pieces.
constexpr std::int64_t narrow_build_space = 2048 * mib;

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
// reserve against it, then less an eighth (the allocator's slack and the
// rest of the machine's work, which MemAvailable counts as free) and the
// fixed margin; never below the least budget of a row of one double.
std::int64_t default_memory_budget(int threads) {
    const std::int64_t count = sort_threads_for(threads);
    const std::int64_t address_reserve = count * (thread_stack + thread_arena);
    std::int64_t room = smaller_room(available_memory(), control_group_room());
    room = smaller_room(room, room_less(data_limit_room(), count * thread_stack));
    room = smaller_room(room, room_less(address_limit_room(), address_reserve));
    if (!wide_build) {
        const std::int64_t mapped = mapped_address_space();
        const std::int64_t space = narrow_build_space - (mapped > 0 ? mapped : 0);
        room = smaller_room(room, room_less(space > 0 ? space : 0, address_reserve));
    }
    if (room < 0)
        room = unknown_room;
    const std::int64_t budget = room - room / 8 - fixed_margin;
    const std::int64_t least = least_memory_budget(8);
    return budget > least ? budget : least;
}
