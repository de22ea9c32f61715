// What the portable and the per-system units of the platform seam share
// (file_access*.cpp, process_limits*.cpp); nothing outside the seam uses it.
#pragma once

#include "platform/file_access.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace zav_sort::seam {

// The output that an interrupt cleans up (under output_lock).
extern OutputFile* watched_output;
// What an interrupt calls before the tool ends.
extern std::atomic<void (*)()> interrupt_hook;

// Set once spare_address_space() has made the threads share one arena, or
// has trimmed the threads' stacks.
extern std::atomic<int> arena_shared;
extern std::atomic<int> stacks_trimmed;

// Records the newly opened `file` in `output`; the first output opened is the
// one an interrupt looks after. Returns 0, or -1 with the file left to the
// caller to close.
int hold_output(std::FILE* file, const char* path, bool created, bool locked, OutputFile& output);

// Records the newly made work file in `work`, under the name of the output it
// stands for; an interrupt never looks after it (nothing of it stays anyway).
// On failure the file is closed, which removes it.
int hold_work_file(std::FILE* file, const std::string& name, OutputFile& work);

} // namespace zav_sort::seam
