// The memory budget: the reading of the system's memory files, the least
// budget of a row width, and the default budget under a lowered limit.
#include "out_of_core/memory_plan.h"
#include "platform/file_access.h"
#include "platform/process_limits.h"
#include "platform/thread_count.h"
#include "sanitizers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <pthread.h>
#include <sys/resource.h>
#endif
#if defined(__linux__)
#include <sched.h>
#endif

using namespace zav_sort;

namespace {
constexpr std::int64_t mib = std::int64_t{1} << 20;
} // namespace

// The name has to fill the line's label up to the colon: "Mem" begins three of these labels and
// still gives -1, and "MemAvailableX" is not taken for "MemAvailable".
TEST(MeminfoBytes, ReadsTheNamedLineInKibibytes) {
    const char* meminfo = "MemTotal:       24368812 kB\n"
                          "MemFree:          812 kB\n"
                          "MemAvailable:   23340248 kB\n"
                          "MemAvailableX:  5 kB\n";
    // The product is past 32 bits (23340248 * 1024 = 23900413952), hence the LL on this figure and
    // on the total.
    EXPECT_EQ(meminfo_bytes(meminfo, "MemAvailable"), 23340248LL * 1024);
    EXPECT_EQ(meminfo_bytes(meminfo, "MemFree"), 812 * 1024);
    EXPECT_EQ(meminfo_bytes(meminfo, "MemTotal"), 24368812LL * 1024);
    EXPECT_EQ(meminfo_bytes(meminfo, "Mem"), -1);
    // A missing line gives -1, also when the text ends without a newline.
    EXPECT_EQ(meminfo_bytes("MemTotal: 1 kB\nMemFree: 2 kB", "MemAvailable"), -1);
    // A line without digits counts as unreadable, not as 0 bytes.
    EXPECT_EQ(meminfo_bytes("MemAvailable: kB\n", "MemAvailable"), -1);
    // Twenty digits overflow 64 bits; the result stops at INT64_MAX instead of wrapping to a small
    // or negative size.
    EXPECT_EQ(meminfo_bytes("MemAvailable: 99999999999999999999 kB", "MemAvailable"), INT64_MAX);
    EXPECT_EQ(meminfo_bytes("", "MemAvailable"), -1);
}

// Positions count from 0, so seven fields end at position 6. Its 0 is a value that was read, while
// -1 means there is no such field.
TEST(StatmPages, ReadsTheFieldByPosition) {
    const char* statm = "13311 1708 1420 62 0 262 0\n";
    EXPECT_EQ(statm_pages(statm, 0), 13311);
    EXPECT_EQ(statm_pages(statm, 5), 262);
    EXPECT_EQ(statm_pages(statm, 6), 0);
    EXPECT_EQ(statm_pages(statm, 7), -1);
    EXPECT_EQ(statm_pages("", 0), -1);
}

// A line is an id, a comma-separated controller list and a path, parted by colons. An empty
// controller asks for the line whose list is empty. The path starts after the second colon and may
// hold colons itself, as "a:b.service" does.
TEST(CgroupPath, FindsTheUnifiedLineOrTheMemoryController) {
    const char* hybrid = "12:cpu,cpuacct:/user.slice\n"
                         "4:memory,hugetlb:/user.slice/session-2.scope\n"
                         "1:name=systemd:/user.slice/session-2.scope\n"
                         "0::/user.slice/session-2.scope\n";
    const char* unified = "0::/system.slice/a:b.service\n";
    // "memoryx" must not pass for "memory": list items are compared whole.
    const char* v1_only = "5:memoryx:/x\n3:blkio:/\n";
    struct Case {
        const char* text;
        const char* controller;
        int status;
        const char* path;
    } cases[] = {
        {hybrid, "", 0, "/user.slice/session-2.scope"},
        {hybrid, "memory", 0, "/user.slice/session-2.scope"},
        {hybrid, "cpuacct", 0, "/user.slice"},
        {unified, "", 0, "/system.slice/a:b.service"},
        {unified, "memory", -1, ""},
        {v1_only, "", -1, ""},
        {v1_only, "memory", -1, ""},
        {"", "", -1, ""},
    };
    for (const Case& c : cases) {
        // A fresh string for each case, so the path expected after a failure is the empty one and
        // not the previous case's.
        std::string path;
        EXPECT_EQ(cgroup_path(c.text, c.controller, path), c.status) << c.text << c.controller;
        EXPECT_EQ(path, c.path) << c.text << c.controller;
    }
}

// The room is limit - usage + cache, kept between 0 and the limit, or -1 when no limit can be
// told. For 67108864 - 10485760 + 4194304 it is 60817408. An unknown usage counts as 0.
TEST(CgroupRoom, IsTheLimitLessTheUsageButNotTheInactiveFileCache) {
    const char* stat_v2 =
        "anon 1048576\nfile 8388608\nactive_file 1048576\ninactive_file 4194304\n";
    // The two keys differ in value, so reading the wrong one would change the room by almost 4
    // MiB.
    const char* stat_v1 = "inactive_file 1\ntotal_inactive_file 4194304\n";
    struct Case {
        const char* name;
        const char* limit;
        const char* usage;
        const char* stat;
        const char* cache_key;
        std::int64_t room;
    } cases[] = {
        {"no limit (v2)", "max\n", "10485760\n", stat_v2, "inactive_file", -1},
        {"no limit (v1)", "9223372036854771712\n", "10485760\n", stat_v1, "total_inactive_file",
         -1},
        {"limit less usage less cache", "67108864\n", "10485760\n", stat_v2, "inactive_file",
         67108864 - 10485760 + 4194304},
        {"v1's hierarchical cache", "67108864\n", "10485760\n", stat_v1, "total_inactive_file",
         67108864 - 10485760 + 4194304},
        {"no memory.stat", "67108864\n", "10485760\n", "", "inactive_file", 67108864 - 10485760},
        {"usage unknown", "67108864\n", "", stat_v2, "inactive_file", 67108864},
        {"over the limit", "8388608\n", "16777216\n", "", "inactive_file", 0},
        {"cache beyond the usage", "8388608\n", "1048576\n", stat_v2, "inactive_file", 8388608},
        {"limit unreadable", "", "1048576\n", stat_v2, "inactive_file", -1},
    };
    // Both clamps are met here: 8388608 - 16777216 is negative and gives 0, while 8388608 -
    // 1048576 + 4194304 = 11534336 exceeds the limit and gives 8388608.
    for (const Case& c : cases)
        EXPECT_EQ(cgroup_room(c.limit, c.usage, c.stat, c.cache_key), c.room) << c.name;
    // Keys match whole: "file" also ends "active_file", and "active" only begins it.
    EXPECT_EQ(cgroup_stat(stat_v2, "file"), 8388608);
    EXPECT_EQ(cgroup_stat(stat_v2, "active"), -1);
}

TEST(CgroupCpuQuota, IsWholeProcessorsRoundedUp) {
    struct Case {
        const char* cpu_max;
        std::int64_t processors;
    } cases[] = {
        {"max 100000\n", -1}, {"100000 100000\n", 1}, {"150000 100000\n", 2},
        {"50000 100000", 1},  {"1600000 100000", 16}, {"", -1},
        {"100000", -1},       {"0 100000", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cgroup_cpu_quota(c.cpu_max), c.processors) << c.cpu_max;
    EXPECT_EQ(cgroup_cpu_quota("-1\n", "100000\n"), -1);
    EXPECT_EQ(cgroup_cpu_quota("250000\n", "100000\n"), 3);
}

#if defined(__linux__)
// The default thread count follows the processors the process may run on,
// not the machine's: a thread bound to one processor asks for one.
TEST(DefaultThreads, FollowTheAffinityMask) {
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &before))
        ++first;
    ASSERT_LT(first, CPU_SETSIZE);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const int usable = usable_processors();
    const int threads = default_sort_threads();
    ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(usable, 1);
    EXPECT_EQ(threads, 1);
    EXPECT_GE(usable_processors(), 1);
    EXPECT_LE(default_sort_threads(), 64);
}
#endif

TEST(LeastMemoryBudget, IsOneMibAndEightRowsSaturated) {
    EXPECT_EQ(least_memory_budget(16), mib + 128);
    EXPECT_EQ(least_memory_budget(0), mib);
    EXPECT_EQ(least_memory_budget(std::int64_t{2147483647} * 8),
              mib + std::int64_t{2147483647} * 64);
    EXPECT_EQ(least_memory_budget(INT64_MAX / 8), INT64_MAX);
    EXPECT_EQ(least_memory_budget(INT64_MAX), INT64_MAX);
}

#if !defined(_WIN32)
// An address-space limit a little above what is mapped now leaves the job at
// most that room, less the threads' reservations; one below the reservations
// leaves the least budget. The default thread count leaves the budget most of
// the room, however many processors there are. The limit is restored
// afterwards.
TEST(DefaultMemoryBudget, FallsUnderALoweredAddressSpaceLimit) {
#if defined(ZAV_SORT_UNDER_EMULATOR)
    GTEST_SKIP() << "an emulator keeps the address-space limit and the mapped size to itself";
#endif
    const std::int64_t before = default_memory_budget(1);
    EXPECT_GE(before, least_memory_budget(8));
    const std::int64_t mapped = mapped_address_space();
    ASSERT_GT(mapped, 0);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    for (const std::int64_t room : {512 * mib, 16 * mib}) {
        const rlim_t lowered = static_cast<rlim_t>(mapped + room);
        if (saved.rlim_cur != RLIM_INFINITY && saved.rlim_cur <= lowered)
            continue;
        struct rlimit limit = saved;
        limit.rlim_cur = lowered;
        ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
        const std::int64_t budget = default_memory_budget(1);
        const std::int64_t budget_many = default_memory_budget(4);
        const std::int64_t budget_default = default_memory_budget(0);
        const int threads = default_sort_threads();
        ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
        if (room == 512 * mib) {
            EXPECT_LT(budget, room - 8 * mib); // at least the thread's stack off
            EXPECT_GT(budget, room / 2);
            EXPECT_LT(budget_many, budget);
            EXPECT_GT(budget_default, room / 2) << threads << " threads";
        } else {
            EXPECT_EQ(budget, least_memory_budget(8));
        }
        EXPECT_GE(threads, 1);
        EXPECT_LE(budget, before);
        EXPECT_LE(budget_default, before);
    }
}
#endif

#if defined(__GLIBC__)
// The tool's own process, under an address-space limit, gives its threads
// small stacks and one shared arena: a thread started then has the trimmed
// stack, each thread reserves only that, the default thread count keeps
// every processor, and the budget is still most of the room. (This test's
// process keeps the small stacks and the one arena afterwards, as the tool
// does.)
TEST(DefaultMemoryBudget, SparedAddressSpaceLeavesTheThreadsSmallStacksOnly) {
#if defined(ZAV_SORT_UNDER_EMULATOR)
    GTEST_SKIP() << "an emulator keeps the address-space limit and the mapped size to itself";
#endif
#if defined(ZAV_SORT_UNDER_ASAN)
    GTEST_SKIP() << "AddressSanitizer's allocator takes no arena bound";
#endif
    const int processors = default_sort_threads();
    EXPECT_EQ(spare_address_space(), 0) << "no limit: threads and allocator are left alone";
    EXPECT_EQ(allocator_arena_shared(), 0);
    EXPECT_EQ(thread_stacks_trimmed(), 0);
    const std::int64_t room = 512 * mib;
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    const rlim_t lowered = static_cast<rlim_t>(mapped_address_space() + room);
    if (saved.rlim_cur != RLIM_INFINITY && saved.rlim_cur <= lowered)
        GTEST_SKIP() << "the address space is limited already";
    struct rlimit limit = saved;
    limit.rlim_cur = lowered;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
    const int spared = spare_address_space();
    const int threads = default_sort_threads();
    const std::int64_t budget = default_memory_budget(0);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    std::size_t stack = 0;
    std::thread([&stack] {
        pthread_attr_t attributes;
        if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
            ::pthread_attr_getstacksize(&attributes, &stack);
            ::pthread_attr_destroy(&attributes);
        }
    }).join();
    EXPECT_EQ(spared, 1);
    EXPECT_EQ(allocator_arena_shared(), 1);
    EXPECT_EQ(thread_stacks_trimmed(), 1);
    EXPECT_EQ(static_cast<std::int64_t>(stack), trimmed_thread_stack);
    EXPECT_EQ(thread_address_reserve(), trimmed_thread_stack);
    EXPECT_GE(threads, std::min(processors, 48)); // a quarter of the room holds 64 stacks
    EXPECT_GT(budget, room / 2);
}
#endif
