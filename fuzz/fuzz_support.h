// What the fuzz targets share: a failed invariant ends the run at once with
// its description, and a console sink that keeps what the tool said.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

[[noreturn]] inline void fuzz_failure(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

inline void fuzz_check(bool holds, const char* what) {
    if (!holds)
        fuzz_failure(what);
}

// The messages printed while the log was the console sink.
struct MessageLog {
    int count = 0;
    std::string text; // every message, one after another
};

inline void keep_message(const char* text, std::size_t length, void* context) {
    MessageLog* log = static_cast<MessageLog*>(context);
    ++log->count;
    try {
        log->text.append(text, length);
    } catch (const std::bad_alloc&) {
        fuzz_failure("no memory to keep a console message");
    }
}

// This process's number, which tells the scratch folders of fuzzers that run
// side by side apart.
#if defined(_WIN32)
#include <process.h>
inline long fuzz_process_id() {
    return static_cast<long>(_getpid());
}
#else
#include <unistd.h>
inline long fuzz_process_id() {
    return static_cast<long>(::getpid());
}
#endif

namespace zav_sort {} // namespace zav_sort
