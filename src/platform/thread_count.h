// How many threads a sort uses: the rule that the job's planner
// (job/job_plan.h) applies once per job, and that the sort engine applies
// again only as a clamp of a count already decided (or for a caller of the
// engine itself); and the address space each thread reserves.
#pragma once

#include <cstdint>

namespace zav_sort {

// The most threads a sort uses, whatever is asked.
constexpr int max_sort_threads = 256;

// The thread count used when none is given: the processors the process may
// run on (its affinity mask, capped by a control group's CPU quota), at most
// 64, at least 1; and no more than leave the threads' reservations (below) a
// quarter of the room under the address-space limit, the data limit or, on a
// 32-bit build, of what it can address, so that a short address space still
// leaves the job most of its room.
int default_sort_threads();
// The same rule for a process that may run on `processors` processors
// (usable_processors in process_limits.h), for a caller that has looked them up.
int default_sort_threads(int processors);

// The thread count a sort really uses for a request: default_sort_threads()
// for 0 or less, at most max_sort_threads.
int sort_threads_for(int requested);

// The address space each thread of a job reserves, though it touches little
// of it: its stack (8 MiB, the usual default; 2 MiB once the tool has trimmed
// it, see spare_address_space) and, unless the threads share one arena, the
// allocator's arena for its allocations (glibc: 64 MiB on a 64-bit build,
// 1 MiB on a 32-bit one).
std::int64_t thread_address_reserve();

// What each thread reserves against the data limit: its stack only, since an
// arena's unused part is reserved without access.
std::int64_t thread_data_reserve();

// The address space left to this process: the smaller of the room under the
// address-space limit and, on a 32-bit build, of 2 GiB less what is mapped;
// -1 when neither limits it.
std::int64_t address_space_room();

} // namespace zav_sort
