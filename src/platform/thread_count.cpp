#include "platform/thread_count.h"

#include "platform/file_access.h"
#include "platform/process_limits.h"

#include <algorithm>

namespace zav_sort {

namespace {

constexpr std::int64_t mib = std::int64_t{1} << 20;
constexpr bool wide_build = sizeof(void*) >= 8;
constexpr std::int64_t thread_stack = 8 * mib;
constexpr std::int64_t thread_arena = wide_build ? 64 * mib : 1 * mib;

// All that a 32-bit build addresses: 2 GiB, the user address space of a
// 32-bit Windows program, and about what a 32-bit Linux program can still
// find in large pieces.
constexpr std::int64_t narrow_build_space = 2048 * mib;

// At most `count` threads, and no more than reserve `each` bytes apiece
// within a quarter of `room` (-1: no room to keep); at least 1.
int threads_within(int count, std::int64_t room, std::int64_t each) {
    if (room < 0)
        return count;
    const std::int64_t fit = room / 4 / each;
    return static_cast<int>(std::clamp<std::int64_t>(fit, 1, count));
}

// A thread's stack: trimmed by the tool under an address-space limit.
std::int64_t stack_of_thread() {
    return thread_stacks_trimmed() != 0 ? trimmed_thread_stack : thread_stack;
}

} // namespace

std::int64_t thread_address_reserve() {
    return stack_of_thread() + (allocator_arena_shared() != 0 ? 0 : thread_arena);
}

std::int64_t thread_data_reserve() {
    return stack_of_thread();
}

std::int64_t address_space_room() {
    std::int64_t room = address_limit_room();
    if (!wide_build) {
        const std::int64_t mapped = mapped_address_space();
        const std::int64_t space = narrow_build_space - (mapped > 0 ? mapped : 0);
        const std::int64_t left = space > 0 ? space : 0;
        room = room < 0 || left < room ? left : room;
    }
    return room;
}

int default_sort_threads() {
    return default_sort_threads(usable_processors());
}

int default_sort_threads(int processors) {
    int count = std::clamp(processors, 1, 64);
    count = threads_within(count, address_space_room(), thread_address_reserve());
    count = threads_within(count, data_limit_room(), thread_data_reserve());
    return count;
}

int sort_threads_for(int requested) {
    return requested <= 0 ? default_sort_threads() : std::min(requested, max_sort_threads);
}

} // namespace zav_sort
