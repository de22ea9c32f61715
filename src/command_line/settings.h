// The settings of one run: which table to read and write, its shape, and how to sort it.
#pragma once

#include "platform/thread_count.h"

#include <cstdint>
#include <string>

namespace zav_sort {

struct SortSettings {
    std::string fic = "in.zav";  // input file name
    std::string foc = "out.zav"; // output file name
    std::int32_t nsl = 2;        // number of columns
    std::int32_t sl = 1;         // key column, counted from 1
    int long_values = 0;         // 0: 8-byte doubles, 1: 4-byte signed integers
    int decr = 0;                // 0: ascending, 1: descending
    // Threads of the sort, 1 for one thread; by default the machine's count.
    std::int32_t nvl = default_sort_threads();
    // The job's memory budget in MiB; 0 when not given: the default budget,
    // what the process may use. `pam_word` is the word it was read from, as
    // typed (a word of the command line), or null.
    std::int32_t pam = 0;
    const char* pam_word = nullptr;
};

} // namespace zav_sort
