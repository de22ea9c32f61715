// Runs the tests' pausing copy of the tool (src/engine/read_pause.h) and
// plays another program at the moments it waits at.
#pragma once

#include "tool_runner.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zav_sort {

// What the other program does while the pausing copy of the tool waits at a
// moment (src/engine/read_pause.h): `marker` is the file `<name>.<moment>`.
struct Act {
    std::string marker;
    std::function<void()> act;
};

struct PausedRun {
    ToolRun run;
    std::vector<std::string> seen; // the markers the tool made, in order
};

// Runs the pausing copy of the tool in `dir` and plays the other program: at
// every moment the tool waits at, it does the act for that marker, if any,
// then lets the tool go on by removing the marker.
inline PausedRun run_paused(const TempDir& dir, const std::vector<std::string>& words,
                            const std::vector<Act>& acts, const RunLimits& limits = RunLimits()) {
    PausedRun result;
    std::atomic<bool> done{false};
    std::thread other_program([&] {
        const char* moments[] = {".open", ".read", ".written", ".step", ".part"};
        while (!done) {
            std::error_code error;
            std::vector<std::filesystem::path> markers;
            for (const auto& entry : std::filesystem::directory_iterator(dir.path, error)) {
                const std::string name = entry.path().filename().string();
                for (const char* moment : moments) {
                    if (ends_with(name, moment))
                        markers.push_back(entry.path());
                }
            }
            for (const std::filesystem::path& marker : markers) {
                const std::string name = marker.filename().string();
                result.seen.push_back(name);
                for (const Act& act : acts) {
                    if (act.marker == name)
                        act.act();
                }
                std::filesystem::remove(marker, error);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    result.run = run_program({ZAV_SORT_READ_PAUSE_BIN}, dir, words, limits);
    done = true;
    other_program.join();
    return result;
}

inline bool saw(const PausedRun& run, const std::string& marker) {
    return std::find(run.seen.begin(), run.seen.end(), marker) != run.seen.end();
}

} // namespace zav_sort
