// The tool's screens about itself. section 0: the banner, 1: the settings
// listing; appendix 1: the usage line, 2: the example and the note on the
// file format. Other values print nothing.
#pragma once

#include "command_line/settings.h"

namespace zav_sort {

void print_info(int section, int appendix, const SortSettings& settings);

} // namespace zav_sort
