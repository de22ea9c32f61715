// Advice to the system about the memory of large buffers: the one place
// where the table buffer and the sort's working memory reach the platform.
#pragma once

#include <cstddef>

namespace zav_sort {

// Asks the system to back the larger part of a large buffer with huge pages,
// so that its first touch costs a few hundred page faults rather than one for
// every 4 KiB. Only advice: the buffer stays as it was allocated, and nothing
// happens where the platform offers no such advice.
void advise_huge_pages(unsigned char* buffer, std::size_t bytes);

} // namespace zav_sort
