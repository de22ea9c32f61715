// Writing the pages of a sort out of core behind it: a page leaving memory is
// copied into one of two buffers and written by a thread of its own, so that
// the sort's steps go on reading and exchanging rows meanwhile. Pages under
// 64 KiB, and all of them without the buffers or the thread, are written at
// once instead.
#pragma once

#include "engine/value_table.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

namespace zav_sort {

namespace out_of_core {

class PageWriter {
  public:
    // Pages of at most `page_bytes` bytes go to `output`.
    PageWriter(std::FILE* output, std::int64_t page_bytes);
    ~PageWriter(); // writes what is pending first
    PageWriter(const PageWriter&) = delete;
    PageWriter& operator=(const PageWriter&) = delete;

    // Writes `bytes` bytes at `offset` (copied first when written behind).
    // Returns 0, or -1 once any write failed.
    int write(std::int64_t offset, const unsigned char* from, std::size_t bytes);
    // Waits until no write at `offset` is pending, so that the bytes there
    // may be read back.
    void wait_for(std::int64_t offset);
    // Waits until every write is done. Returns 0, or -1 once any failed.
    int drain();
    bool failed() const { return failed_.load(std::memory_order_relaxed); }

    static constexpr std::int64_t smallest_behind = 64 << 10;

  private:
    struct Buffer {
        TableBytes bytes;
        std::int64_t offset = -1;
        std::size_t size = 0;
        bool pending = false;
    };
    void run();

    std::FILE* output_;
    std::atomic<bool> failed_{false};
    bool behind_ = false; // writes go through the thread
    bool stop_ = false;
    std::mutex lock_;
    std::condition_variable changed_;
    Buffer buffer_[2];
    std::thread thread_;
};

} // namespace out_of_core

} // namespace zav_sort
