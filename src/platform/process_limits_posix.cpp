// The process's limits on POSIX systems: memory, processors (affinity and
// CPU quota), address-space and data limits, thread stacks and arenas.
#include "platform/process_limits.h"

#include "platform/seam_shared.h"

#if !defined(_WIN32)

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zav_sort {

// Reads a small text file of the system (/proc, /sys) whole; such files
// report no size, so it is read until its end. Returns 0 or -1.
static int read_system_text(const char* path, std::string& text) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        return -1;
    int status = 0;
    try {
        text.clear();
        char block[4096];
        std::size_t got = 0;
        while ((got = std::fread(block, 1, sizeof block, file)) > 0 && text.size() < (1u << 20))
            text.append(block, got);
        if (std::ferror(file))
            status = -1;
    } catch (...) {
        status = -1;
    }
    std::fclose(file);
    return status;
}

static std::int64_t page_bytes() {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? page : 4096;
}

// Field `field` of /proc/self/statm in bytes, or -1.
static std::int64_t statm_bytes(int field) {
    std::string statm;
    if (read_system_text("/proc/self/statm", statm) != 0)
        return -1;
    const std::int64_t pages = statm_pages(statm, field);
    if (pages < 0)
        return -1;
    return pages > INT64_MAX / page_bytes() ? INT64_MAX : pages * page_bytes();
}

std::int64_t available_memory() {
    std::string meminfo;
    if (read_system_text("/proc/meminfo", meminfo) == 0) {
        const std::int64_t available = meminfo_bytes(meminfo, "MemAvailable");
        if (available >= 0)
            return available;
    }
#if defined(_SC_AVPHYS_PAGES)
    // Without MemAvailable (older kernels): the free memory, less than that.
    const long pages = ::sysconf(_SC_AVPHYS_PAGES);
    if (pages > 0)
        return pages > INT64_MAX / page_bytes() ? INT64_MAX : pages * page_bytes();
#endif
    return -1;
}

// The smallest room of the groups from the process's own up to the root of
// the hierarchy mounted at `base`: a limit set above applies below as well. A
// group that is not found there (the path of a group outside a container's
// view) is passed over.
static std::int64_t hierarchy_room(const char* base, const std::string& own_path, const char* limit,
                                   const char* usage, const char* cache_key) {
    std::int64_t room = -1;
    try {
        std::string path = own_path;
        while (!path.empty() && path.back() == '/')
            path.pop_back();
        for (;;) {
            const std::string group = std::string(base) + path + "/";
            std::string limit_text;
            std::string usage_text;
            std::string stat_text;
            if (read_system_text((group + limit).c_str(), limit_text) == 0) {
                read_system_text((group + usage).c_str(), usage_text);
                read_system_text((group + "memory.stat").c_str(), stat_text);
                const std::int64_t left = cgroup_room(limit_text, usage_text, stat_text, cache_key);
                if (left >= 0 && (room < 0 || left < room))
                    room = left;
            }
            const std::size_t slash = path.rfind('/');
            if (path.empty() || slash == std::string::npos)
                break;
            path.resize(slash);
        }
    } catch (...) {
    }
    return room;
}

std::int64_t control_group_room() {
    std::string self;
    if (read_system_text("/proc/self/cgroup", self) != 0)
        return -1;
    std::int64_t room = -1;
    std::string path;
    if (cgroup_path(self, "", path) == 0)
        room =
            hierarchy_room("/sys/fs/cgroup", path, "memory.max", "memory.current", "inactive_file");
    if (cgroup_path(self, "memory", path) == 0) {
        const std::int64_t v1 =
            hierarchy_room("/sys/fs/cgroup/memory", path, "memory.limit_in_bytes",
                           "memory.usage_in_bytes", "total_inactive_file");
        if (v1 >= 0 && (room < 0 || v1 < room))
            room = v1;
    }
    return room;
}

// The processors of this process's affinity mask, or -1 where it cannot be
// read: the mask is asked for in ever larger sets, for machines of more
// processors than the default set holds.
static int affinity_processors() {
#if defined(__linux__)
    for (int size = 1024; size <= (1 << 16); size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (set == nullptr)
            return -1;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        CPU_ZERO_S(bytes, set);
        const bool read = ::sched_getaffinity(0, bytes, set) == 0;
        const int count = read ? CPU_COUNT_S(bytes, set) : 0;
        const bool larger = !read && errno == EINVAL;
        CPU_FREE(set);
        if (read)
            return count;
        if (!larger)
            return -1;
    }
#endif
    return -1;
}

// The least CPU quota, in processors, over the process's control group and
// the groups above it (cgroup v2 cpu.max, v1 cfs_quota_us and cfs_period_us);
// -1 without one.
static std::int64_t cgroup_processors() {
    std::string self;
    if (read_system_text("/proc/self/cgroup", self) != 0)
        return -1;
    std::int64_t least = -1;
    const auto walk = [&least](const char* base, std::string path, auto quota_of) {
        while (!path.empty() && path.back() == '/')
            path.pop_back();
        for (;;) {
            const std::int64_t quota = quota_of(std::string(base) + path + "/");
            if (quota > 0 && (least < 0 || quota < least))
                least = quota;
            const std::size_t slash = path.rfind('/');
            if (path.empty() || slash == std::string::npos)
                break;
            path.resize(slash);
        }
    };
    try {
        std::string path;
        if (cgroup_path(self, "", path) == 0)
            walk("/sys/fs/cgroup", path, [](const std::string& group) {
                std::string text;
                return read_system_text((group + "cpu.max").c_str(), text) == 0
                           ? cgroup_cpu_quota(text)
                           : std::int64_t{-1};
            });
        if (cgroup_path(self, "cpu", path) == 0)
            walk("/sys/fs/cgroup/cpu", path, [](const std::string& group) {
                std::string quota;
                std::string period;
                return read_system_text((group + "cpu.cfs_quota_us").c_str(), quota) == 0 &&
                               read_system_text((group + "cpu.cfs_period_us").c_str(), period) == 0
                           ? cgroup_cpu_quota(quota, period)
                           : std::int64_t{-1};
            });
    } catch (...) {
    }
    return least;
}

int usable_processors() {
    int count = affinity_processors();
    if (count <= 0) {
        const unsigned hardware = std::thread::hardware_concurrency();
        count = hardware == 0 ? 1 : static_cast<int>(std::min(hardware, 1U << 16));
    }
    const std::int64_t quota = cgroup_processors();
    if (quota > 0 && quota < count)
        count = static_cast<int>(quota);
    return count;
}

// What is left under the soft limit `resource` when `used` bytes count
// against it already; -1 without a limit.
static std::int64_t limit_room(int resource, std::int64_t used) {
    struct rlimit limit;
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return -1;
    const std::int64_t most = limit.rlim_cur > static_cast<rlim_t>(INT64_MAX)
                                  ? INT64_MAX
                                  : static_cast<std::int64_t>(limit.rlim_cur);
    if (used < 0)
        return most;
    return used < most ? most - used : 0;
}

std::int64_t address_limit_room() {
    return limit_room(RLIMIT_AS, mapped_address_space());
}

// statm's field 5 is the data and the stack, which RLIMIT_DATA counts (the
// stacks of threads among them).
std::int64_t data_limit_room() {
    return limit_room(RLIMIT_DATA, statm_bytes(5));
}

std::int64_t mapped_address_space() {
    return statm_bytes(0);
}

// glibc gives each thread that allocates an arena of its own, up to eight per
// processor, and each reserves 64 MiB of address space (1 MiB on a 32-bit
// build) that an address-space limit counts; with one arena the threads
// share the main one, which reserves nothing past what it holds. The job's
// threads allocate seldom (their buffers once, at their start), so they
// hardly wait for one another. Their stacks are the default attributes' of
// new threads, which std::thread takes too.
int spare_address_space() {
#if defined(__GLIBC__)
    struct rlimit limit;
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 0;
    if (::mallopt(M_ARENA_MAX, 1) == 1)
        seam::arena_shared.store(1);
    pthread_attr_t defaults;
    if (::pthread_getattr_default_np(&defaults) == 0) {
        if (::pthread_attr_setstacksize(&defaults,
                                        static_cast<std::size_t>(trimmed_thread_stack)) == 0 &&
            ::pthread_setattr_default_np(&defaults) == 0)
            seam::stacks_trimmed.store(1);
        ::pthread_attr_destroy(&defaults);
    }
    return seam::arena_shared.load() != 0 || seam::stacks_trimmed.load() != 0 ? 1 : 0;
#else
    return 0;
#endif
}

} // namespace zav_sort

#endif
