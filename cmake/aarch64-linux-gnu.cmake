# Cross build of zav-sort for 64-bit ARM Linux, linked statically:
#   cmake --toolchain cmake/aarch64-linux-gnu.cmake -S . -B build-arm64
set(ZAV_SORT_LINUX_TRIPLE aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
