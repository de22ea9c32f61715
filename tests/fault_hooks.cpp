// The fault injector of the tests' zav-sort-faults copy of the tool: it
// replaces every form of the global operator new and delete and the
// thread start (pthread_create, which std::thread calls), counts the job's
// allocations and thread starts, and makes the one the test chooses fail.
// Counting starts with the tool's own main, which this file calls; what the
// run-time does before it is not the job's.
//
//   ZAV_SORT_FAIL_ALLOC=k    the k-th allocation fails (with k+, every one from
//                            the k-th on): the throwing forms throw
//                            std::bad_alloc, the nothrow forms return null
//   ZAV_SORT_FAIL_THREAD=k   the k-th thread start fails (k+: every one from
//                            the k-th on) with EAGAIN, so that std::thread
//                            throws std::system_error
//   ZAV_SORT_FAULT_COUNTS=f  at the end of main, "<allocations> <thread starts>"
//                            of the run is written to the file f
//
// Linux only: the real thread start is found with dlsym(RTLD_NEXT), which
// under AddressSanitizer is the sanitizer's own wrapper of it, so that the
// sanitizer still sees every thread.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

int zav_sort_main(int argc, char** argv); // the tool's main, renamed in this build

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
std::atomic<long> thread_starts{0};
// Which of the job's points fail: the first-th, or every one from it on
// when `onwards`; none when first is 0.
struct Failing {
    long first = 0;
    bool onwards = false;

    bool hits(long point) const {
        return first > 0 && (point == first || (onwards && point > first));
    }
};
Failing failing_allocations;
Failing failing_thread_starts;

Failing failing_from(const char* name) {
    Failing failing;
    const char* text = std::getenv(name);
    if (text != nullptr) {
        char* end = nullptr;
        failing.first = std::strtol(text, &end, 10);
        failing.onwards = *end == '+';
    }
    return failing;
}

// Counts one allocation of the job; true when it is the one to fail.
bool allocation_fails() {
    if (!counting.load(std::memory_order_relaxed))
        return false;
    return failing_allocations.hits(allocations.fetch_add(1, std::memory_order_relaxed) + 1);
}

void* allocate(std::size_t bytes) {
    return allocation_fails() ? nullptr : std::malloc(bytes > 0 ? bytes : 1);
}

void* allocate_aligned(std::size_t bytes, std::align_val_t alignment) {
    if (allocation_fails())
        return nullptr;
    void* memory = nullptr;
    const std::size_t align = static_cast<std::size_t>(alignment);
    if (posix_memalign(&memory, align < sizeof(void*) ? sizeof(void*) : align,
                       bytes > 0 ? bytes : 1) != 0)
        return nullptr;
    return memory;
}

void* allocate_or_throw(std::size_t bytes) {
    void* memory = allocate(bytes);
    if (memory == nullptr)
        throw std::bad_alloc();
    return memory;
}

void* allocate_aligned_or_throw(std::size_t bytes, std::align_val_t alignment) {
    void* memory = allocate_aligned(bytes, alignment);
    if (memory == nullptr)
        throw std::bad_alloc();
    return memory;
}

} // namespace

void* operator new(std::size_t bytes) {
    return allocate_or_throw(bytes);
}
void* operator new[](std::size_t bytes) {
    return allocate_or_throw(bytes);
}
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
    return allocate(bytes);
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
    return allocate(bytes);
}
void* operator new(std::size_t bytes, std::align_val_t alignment) {
    return allocate_aligned_or_throw(bytes, alignment);
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) {
    return allocate_aligned_or_throw(bytes, alignment);
}
void* operator new(std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate_aligned(bytes, alignment);
}
void* operator new[](std::size_t bytes, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
    return allocate_aligned(bytes, alignment);
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(memory);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) noexcept {
    using Start = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Start real = reinterpret_cast<Start>(dlsym(RTLD_NEXT, "pthread_create"));
    if (counting.load(std::memory_order_relaxed) &&
        failing_thread_starts.hits(thread_starts.fetch_add(1, std::memory_order_relaxed) + 1))
        return EAGAIN;
    if (real == nullptr)
        return EAGAIN;
    return real(thread, attributes, start, argument);
}

int main(int argc, char** argv) {
    failing_allocations = failing_from("ZAV_SORT_FAIL_ALLOC");
    failing_thread_starts = failing_from("ZAV_SORT_FAIL_THREAD");
    const char* counts_file = std::getenv("ZAV_SORT_FAULT_COUNTS");
    counting.store(true);
    const int status = zav_sort_main(argc, argv);
    counting.store(false);
    if (counts_file != nullptr) {
        if (std::FILE* file = std::fopen(counts_file, "w")) {
            std::fprintf(file, "%ld %ld\n", allocations.load(), thread_starts.load());
            std::fclose(file);
        }
    }
    return status;
}
