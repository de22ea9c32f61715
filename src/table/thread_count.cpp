#include "thread_count.h"

#include "file_access.h"

#include <algorithm>

int default_sort_threads() {
    return std::clamp(usable_processors(), 1, 64);
}

int sort_threads_for(int requested) {
    return requested <= 0 ? default_sort_threads() : std::min(requested, max_sort_threads);
}
