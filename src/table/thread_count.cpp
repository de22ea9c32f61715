#include "thread_count.h"

#include <algorithm>
#include <thread>

int default_sort_threads() {
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : static_cast<int>(std::min(hardware, 64U));
}

int sort_threads_for(int requested) {
    return requested <= 0 ? default_sort_threads() : std::min(requested, max_sort_threads);
}
