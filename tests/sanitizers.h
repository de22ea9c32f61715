// Whether the tests are built with AddressSanitizer, whose allocator and
// shadow memory make memory figures and allocator settings mean nothing:
// ZAV_SORT_UNDER_ASAN is defined then, under GCC and Clang alike.
#pragma once

namespace zav_sort {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZAV_SORT_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(ZAV_SORT_UNDER_ASAN)
#define ZAV_SORT_UNDER_ASAN 1
#endif

} // namespace zav_sort
