// The process's limits, as the system tells them: the processors it may
// run on, the memory it may take, its address-space and data limits; and
// the readers of the system's texts these come from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zav_sort {

// The processors this process may run on: those of its affinity mask (on
// Windows the process's affinity), at most as many as a control group's CPU
// quota allows, rounded up (Linux). At least 1.
int usable_processors();

// A control group's CPU quota in whole processors, rounded up: from cgroup
// v2's cpu.max ("150000 100000"), or from v1's cfs_quota_us and
// cfs_period_us. -1 for no quota ("max", -1).
std::int64_t cgroup_cpu_quota(std::string_view cpu_max);
std::int64_t cgroup_cpu_quota(std::string_view quota, std::string_view period);

// What the machine and this process's limits leave to its memory, in bytes;
// each is -1 where the platform does not say or sets no such limit.

// The memory the machine can give without swapping: on Linux MemAvailable of
// /proc/meminfo, on Windows the available physical memory.
std::int64_t available_memory();

// What the control group still allows (Linux, cgroup v2 or v1: the smallest,
// over the process's own group and the groups above it, of the limit less the
// memory charged there, the file cache it can drop not counted), or on
// Windows the job object (its memory limit less its peak use).
std::int64_t control_group_room();

// The address space left under the address-space limit: on Linux RLIMIT_AS
// less the size of the mappings, on Windows the free user address space.
std::int64_t address_limit_room();

// The room left under the data limit: RLIMIT_DATA less the data and stack in
// use (Linux).
std::int64_t data_limit_room();

// The address space this process has mapped or reserved.
std::int64_t mapped_address_space();

// For the tool's own process only, never for a library's host, whose threads
// and allocator are its own business: where an address-space limit is set,
// the threads started from then on get stacks of trimmed_thread_stack bytes
// instead of the default (8 MiB, RLIMIT_STACK's), and the allocator serves
// every thread from one arena (glibc's M_ARENA_MAX), so that no thread
// reserves an arena of its own against the limit. Called before the threads
// start. Returns 1 when anything changed, 0 when nothing did (no limit,
// another C library).
int spare_address_space();

// The stack of a thread started after spare_address_space(): 2 MiB, many
// times what the sort's threads use (under 100 KiB).
constexpr std::int64_t trimmed_thread_stack = std::int64_t{2} << 20;

// 1 once spare_address_space() has made the threads share one arena.
int allocator_arena_shared();

// 1 once spare_address_space() has trimmed the threads' stacks.
int thread_stacks_trimmed();

// The reading of the system's text files behind them, pure so that a test can
// feed them any text. Each number is -1 where the text does not give it.

// The "key: N kB" line of /proc/meminfo, in bytes.
std::int64_t meminfo_bytes(std::string_view meminfo, std::string_view key);

// Field `field` (counted from 0) of /proc/self/statm, in pages.
std::int64_t statm_pages(std::string_view statm, int field);

// The process's group in /proc/self/cgroup: with an empty `controller` the
// cgroup v2 line ("0::/path"), otherwise the v1 line whose controller list
// names it ("4:memory:/path"). Returns 0, or -1 when there is no such line.
int cgroup_path(std::string_view self_cgroup, std::string_view controller, std::string& path);

// A limit file (memory.max, memory.limit_in_bytes) in bytes: -1 for "max" and
// for the value of at least 2^62 that cgroup v1 writes for no limit.
std::int64_t cgroup_limit(std::string_view text);

// The "key N" line of a memory.stat file.
std::int64_t cgroup_stat(std::string_view stat, std::string_view key);

// What a group leaves: its limit less its usage, of which the inactive file
// cache (`cache_key` of its memory.stat) does not count, as the kernel drops
// that first; at least 0, the limit itself when the usage is unknown.
std::int64_t cgroup_room(std::string_view limit, std::string_view usage, std::string_view stat,
                         std::string_view cache_key);

} // namespace zav_sort
