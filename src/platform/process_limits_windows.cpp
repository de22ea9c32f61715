// The process's limits on Windows: memory, processors, address space.
#include "platform/process_limits.h"

#include "platform/seam_shared.h"

#include <bit>
#include <cstdint>
#include <thread>

#if defined(_WIN32)

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstring>

namespace zav_sort {

std::int64_t available_memory() {
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status))
        return -1;
    return status.ullAvailPhys > INT64_MAX ? INT64_MAX
                                           : static_cast<std::int64_t>(status.ullAvailPhys);
}

int usable_processors() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
        return std::popcount(static_cast<std::uint64_t>(process));
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : static_cast<int>(hardware);
}

// A job's limits say only its peak use, not its present one: the room is
// reckoned from the peak, which is never less.
std::int64_t control_group_room() {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION job;
    std::memset(&job, 0, sizeof job);
    if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job,
                                   nullptr))
        return -1;
    std::int64_t room = -1;
    const auto take = [&room](std::size_t limit, std::size_t peak) {
        const std::int64_t left =
            peak < limit ? static_cast<std::int64_t>(limit - peak) : std::int64_t{0};
        if (room < 0 || left < room)
            room = left;
    };
    const DWORD flags = job.BasicLimitInformation.LimitFlags;
    if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0)
        take(job.ProcessMemoryLimit, job.PeakProcessMemoryUsed);
    if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0)
        take(job.JobMemoryLimit, job.PeakJobMemoryUsed);
    return room;
}

std::int64_t address_limit_room() {
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status))
        return -1;
    return status.ullAvailVirtual > INT64_MAX ? INT64_MAX
                                              : static_cast<std::int64_t>(status.ullAvailVirtual);
}

std::int64_t data_limit_room() {
    return -1;
}

// The Windows heap keeps no arena per thread, and a thread's stack is
// reserved as the program says.
int spare_address_space() {
    return 0;
}

std::int64_t mapped_address_space() {
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status) || status.ullTotalVirtual < status.ullAvailVirtual)
        return -1;
    const DWORDLONG mapped = status.ullTotalVirtual - status.ullAvailVirtual;
    return mapped > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(mapped);
}

} // namespace zav_sort

#endif
