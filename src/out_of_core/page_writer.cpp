#include "out_of_core/page_writer.h"

#include "platform/file_access.h"

#include <cstring>

namespace zav_sort {

namespace out_of_core {

PageWriter::PageWriter(std::FILE* output, std::int64_t page_bytes) : output_(output) {
    // Small pages are written at once: handing them over would cost more
    // than their write.
    if (page_bytes < smallest_behind)
        return;
    for (Buffer& buffer : buffer_) {
        buffer.bytes = allocate_table_bytes(static_cast<std::size_t>(page_bytes));
        if (buffer.bytes == nullptr)
            return;
    }
    try {
        thread_ = std::thread([this] { run(); });
        behind_ = true;
    } catch (...) {
    }
}

PageWriter::~PageWriter() {
    if (!behind_)
        return;
    {
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void PageWriter::run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait(hold, [&] { return stop_ || buffer_[0].pending || buffer_[1].pending; });
        Buffer* next = buffer_[0].pending   ? &buffer_[0]
                       : buffer_[1].pending ? &buffer_[1]
                                            : nullptr;
        if (next == nullptr)
            return; // stopped with nothing pending
        hold.unlock();
        const bool written =
            write_file_at(output_, next->offset, next->bytes.get(), next->size) == 0;
        hold.lock();
        if (!written)
            failed_ = true;
        next->pending = false;
        changed_.notify_all();
    }
}

int PageWriter::write(std::int64_t offset, const unsigned char* from, std::size_t bytes) {
    if (failed())
        return -1;
    if (!behind_) {
        if (write_file_at(output_, offset, from, bytes) != 0)
            failed_ = true;
        return failed() ? -1 : 0;
    }
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return !buffer_[0].pending || !buffer_[1].pending; });
    Buffer& free = buffer_[0].pending ? buffer_[1] : buffer_[0];
    std::memcpy(free.bytes.get(), from, bytes);
    free.offset = offset;
    free.size = bytes;
    free.pending = true;
    changed_.notify_all();
    return failed() ? -1 : 0;
}

void PageWriter::wait_for(std::int64_t offset) {
    if (!behind_)
        return;
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] {
        return !(buffer_[0].pending && buffer_[0].offset == offset) &&
               !(buffer_[1].pending && buffer_[1].offset == offset);
    });
}

int PageWriter::drain() {
    if (behind_) {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return !buffer_[0].pending && !buffer_[1].pending; });
    }
    return failed() ? -1 : 0;
}

} // namespace out_of_core

} // namespace zav_sort
