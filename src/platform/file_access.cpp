// The parts of the file seam that are the same on every system.
#include "platform/file_access.h"

#include "platform/seam_shared.h"

#include <atomic>
#include <cstdint>
#include <new>

namespace zav_sort {

std::timed_mutex& output_lock() {
    // Never destroyed: an interrupt may still take it while the tool ends.
    // It lives in static room, so that taking it first needs no memory.
    alignas(std::timed_mutex) static unsigned char room[sizeof(std::timed_mutex)];
    static std::timed_mutex& lock = *new (room) std::timed_mutex;
    return lock;
}

OutputFile* seam::watched_output = nullptr;
std::atomic<void (*)()> seam::interrupt_hook{nullptr};

void set_interrupt_hook(void (*hook)()) {
    seam::interrupt_hook.store(hook);
}

int seam::hold_output(std::FILE* file, const char* path, bool created, bool locked,
                      OutputFile& output) {
    try {
        output.name = path;
    } catch (...) {
        return -1;
    }
    std::lock_guard<std::timed_mutex> hold(output_lock());
    output.file = file;
    output.created = created;
    output.locked = locked;
    output.started = false;
    if (seam::watched_output == nullptr)
        seam::watched_output = &output;
    return 0;
}

int seam::hold_work_file(std::FILE* file, const std::string& name, OutputFile& work) {
    try {
        work.name = name;
    } catch (...) {
        std::fclose(file);
        return -1;
    }
    std::lock_guard<std::timed_mutex> hold(output_lock());
    work.file = file;
    work.created = false;
    work.started = false;
    return 0;
}

int same_stamp(const FileStamp& a, const FileStamp& b) {
    return a.size == b.size && a.written_seconds == b.written_seconds &&
                   a.written_nanoseconds == b.written_nanoseconds &&
                   a.changed_seconds == b.changed_seconds &&
                   a.changed_nanoseconds == b.changed_nanoseconds
               ? 1
               : 0;
}

void keep_output_prefix(OutputFile& output, std::int64_t bytes) {
    output.kept_bytes.store(bytes);
    if (output.kept_watch != nullptr)
        output.kept_watch(output, bytes, output.kept_watch_context);
}

} // namespace zav_sort
