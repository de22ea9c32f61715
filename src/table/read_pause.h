// A pause between the read of a table file and the last look at it, for the
// tests: in the copy of the tool that they build with ZAV_SORT_READ_PAUSE
// defined, a test changes the input at exactly that moment. In every other
// build the pause does nothing and the shipped tool has no trace of it.
#pragma once

#if defined(ZAV_SORT_READ_PAUSE)

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

// Makes the file `<path>.read` and waits until it is gone, at most 30 seconds.
inline void pause_after_read(const char* path) {
    try {
        const std::string marker = std::string(path) + ".read";
        std::ofstream(marker).close();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::error_code error;
        while (std::filesystem::exists(marker, error) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } catch (...) {
    }
}

#else

inline void pause_after_read(const char*) {}

#endif
