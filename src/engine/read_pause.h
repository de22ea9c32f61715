// Pauses at the moments another program may act on the tool's files, for the
// tests: in the copy of the tool that they build with ZAV_SORT_READ_PAUSE
// defined, a test changes the input, swaps the output's name or interrupts the
// tool at exactly that moment. In every other build the pauses do nothing and
// the shipped tool has no trace of them.
#pragma once

#if defined(ZAV_SORT_READ_PAUSE)

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace zav_sort {

// The first time the tool reaches `moment`, makes the file `<name>.<moment>`
// and waits until it is gone, at most 30 seconds. The moments: "open" before
// the output is opened, "read" between the read of the input and the last
// look at it, "written" after the first block of the output went out; out of
// core, "step" after the first step on the file and "part" after the first
// part sorted in memory was written back.
inline void pause_at(const std::string& name, const char* moment) {
    try {
        static std::mutex lock;
        static std::set<std::string> reached;
        {
            std::lock_guard<std::mutex> hold(lock);
            if (!reached.insert(moment).second)
                return;
        }
        const std::string marker = name + "." + moment;
        std::ofstream(marker).close();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::error_code error;
        while (std::filesystem::exists(marker, error) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } catch (...) {
    }
}

} // namespace zav_sort

#else

namespace zav_sort {

template <typename Name> inline void pause_at(const Name&, const char*) {}

} // namespace zav_sort

#endif
