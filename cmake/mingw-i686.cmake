# Cross build of zav-sort as a 32-bit Windows console program:
#   cmake --toolchain cmake/mingw-i686.cmake -S . -B build-win32 -DZAV_SORT_TESTS=OFF
set(ZAV_SORT_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
