// The settings of one run: which table to read and write, its shape, and how to sort it.
#pragma once

#include "job/job_plan.h"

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
    // Threads of the sort, 1 for one thread; 0 when not given: the job's
    // default (plan_threads, job/job_plan.h). `nvl_word` is the word it was
    // read from, or null.
    std::int32_t nvl = 0;
    const char* nvl_word = nullptr;
    // The job's memory budget in MiB; 0 when not given: the default budget,
    // what the process may use. `pam_word` is the word it was read from, as
    // typed (a word of the command line), or null.
    std::int32_t pam = 0;
    const char* pam_word = nullptr;
};

// The job the settings ask for, in the job's terms: the key column counted
// from 0, no -nvl as the default thread count, -pam in bytes.
inline JobRequest job_request_of(const SortSettings& settings) {
    JobRequest request;
    request.columns = settings.nsl;
    request.key_column = std::int64_t{settings.sl} - 1;
    request.kind = settings.long_values != 0 ? ElementKind::Long : ElementKind::Double;
    request.direction = settings.decr != 0 ? Direction::Descending : Direction::Ascending;
    request.threads = settings.nvl_word != nullptr ? settings.nvl : 0;
    request.job_memory = std::int64_t{settings.pam} << 20;
    return request;
}

} // namespace zav_sort
