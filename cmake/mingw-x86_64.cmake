# Cross build of zav-sort as a 64-bit Windows console program:
#   cmake --toolchain cmake/mingw-x86_64.cmake -S . -B build-win64 -DZAV_SORT_TESTS=OFF
set(ZAV_SORT_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
