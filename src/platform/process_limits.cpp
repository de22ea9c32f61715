// The parts of the process's limits that are the same on every system: the
// readers of the system's texts (/proc, cgroup files), tested on any host.
#include "platform/process_limits.h"

#include "platform/seam_shared.h"

#include <atomic>
#include <cstdint>

#include <atomic>
#include <string>
#include <string_view>

namespace zav_sort {

// The decimal number at the start of `text` after any blanks, saturated at
// the 64-bit maximum; -1 when no digit comes first.
static std::int64_t leading_count(std::string_view text) {
    std::size_t k = 0;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t'))
        ++k;
    if (k == text.size() || text[k] < '0' || text[k] > '9')
        return -1;
    std::int64_t value = 0;
    for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k) {
        const int digit = text[k] - '0';
        if (value > (INT64_MAX - digit) / 10)
            return INT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

// The line of `text` that starts with `key` followed by `separator`, without
// them: the rest of that line, or -1 (npos) in `found` when there is none.
static std::string_view line_after(std::string_view text, std::string_view key, char separator,
                                   bool& found) {
    found = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        if (line.size() > key.size() && line.substr(0, key.size()) == key &&
            line[key.size()] == separator) {
            found = true;
            return line.substr(key.size() + 1);
        }
        start = end + 1;
    }
    return {};
}

std::int64_t meminfo_bytes(std::string_view meminfo, std::string_view key) {
    bool found = false;
    const std::string_view rest = line_after(meminfo, key, ':', found);
    const std::int64_t kib = found ? leading_count(rest) : -1;
    if (kib < 0)
        return -1;
    return kib > INT64_MAX / 1024 ? INT64_MAX : kib * 1024;
}

std::int64_t statm_pages(std::string_view statm, int field) {
    std::size_t k = 0;
    for (int skipped = 0; skipped < field; ++skipped) {
        k = statm.find(' ', k);
        if (k == std::string_view::npos)
            return -1;
        ++k;
    }
    return leading_count(statm.substr(k));
}

int cgroup_path(std::string_view self_cgroup, std::string_view controller, std::string& path) {
    std::size_t start = 0;
    while (start < self_cgroup.size()) {
        std::size_t end = self_cgroup.find('\n', start);
        if (end == std::string_view::npos)
            end = self_cgroup.size();
        // hierarchy-id:controller-list:path, the path possibly holding ':'
        const std::string_view line = self_cgroup.substr(start, end - start);
        start = end + 1;
        const std::size_t first = line.find(':');
        const std::size_t second =
            first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos)
            continue;
        const std::string_view id = line.substr(0, first);
        const std::string_view list = line.substr(first + 1, second - first - 1);
        bool match = controller.empty() && id == "0" && list.empty();
        for (std::size_t from = 0; !controller.empty() && !match && from <= list.size();) {
            std::size_t comma = list.find(',', from);
            if (comma == std::string_view::npos)
                comma = list.size();
            match = list.substr(from, comma - from) == controller;
            from = comma + 1;
        }
        if (!match)
            continue;
        try {
            path = line.substr(second + 1);
        } catch (...) {
            return -1;
        }
        return 0;
    }
    return -1;
}

std::int64_t cgroup_limit(std::string_view text) {
    const std::int64_t limit = leading_count(text);
    return limit >= (std::int64_t{1} << 62) ? -1 : limit;
}

std::int64_t cgroup_cpu_quota(std::string_view quota, std::string_view period) {
    const std::int64_t runtime = leading_count(quota);
    const std::int64_t length = leading_count(period);
    if (runtime <= 0 || length <= 0)
        return -1; // "max" in cpu.max, -1 in cfs_quota_us: no quota
    return runtime / length + (runtime % length != 0);
}

std::int64_t cgroup_cpu_quota(std::string_view cpu_max) {
    const std::size_t space = cpu_max.find(' ');
    if (space == std::string_view::npos)
        return -1;
    return cgroup_cpu_quota(cpu_max.substr(0, space), cpu_max.substr(space + 1));
}

std::int64_t cgroup_stat(std::string_view stat, std::string_view key) {
    bool found = false;
    const std::string_view rest = line_after(stat, key, ' ', found);
    return found ? leading_count(rest) : -1;
}

std::int64_t cgroup_room(std::string_view limit, std::string_view usage, std::string_view stat,
                         std::string_view cache_key) {
    const std::int64_t most = cgroup_limit(limit);
    if (most < 0)
        return -1;
    std::int64_t used = leading_count(usage);
    if (used < 0)
        return most;
    const std::int64_t cache = cgroup_stat(stat, cache_key);
    if (cache > 0)
        used -= cache < used ? cache : used;
    return used < most ? most - used : 0;
}

// Set once spare_address_space() has bounded the allocator's arenas and
// trimmed the threads' stacks.
std::atomic<int> seam::arena_shared{0};
std::atomic<int> seam::stacks_trimmed{0};

int allocator_arena_shared() {
    return seam::arena_shared.load();
}

int thread_stacks_trimmed() {
    return seam::stacks_trimmed.load();
}

} // namespace zav_sort
