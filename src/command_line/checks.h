// The checks a parsed command line must pass before anything is read or
// written: distinct input and output, an output that is not where the
// messages go, a key column inside the row, a positive thread count, a
// memory budget that the rows can be sorted within.
#pragma once

#include "command_line/settings.h"

namespace zav_sort {

// 1 when the names are equal once each letter A to Z is taken as its
// lower-case form; every other byte must match exactly.
int same_name_ignoring_case(const std::string& a, const std::string& b);

// 1 when both names exist and denote the same file (a link, ./a.zav).
int same_existing_file(const std::string& a, const std::string& b);

// 1 when the name denotes the file or pipe of the tool's standard output,
// where every message goes: a table written there would be mixed with them.
int names_standard_output(const std::string& name);

// 0 when the settings describe a job that may run, -1 when they are rejected.
int check_settings(const SortSettings& settings);

// 1 when -pam gives a budget below the least that the table's rows can be
// sorted within, 0 otherwise (also when it is not given); `least_mib` gets
// that least budget in MiB, rounded up. For settings that pass
// check_settings.
int budget_too_small(const SortSettings& settings, long long& least_mib);

} // namespace zav_sort
