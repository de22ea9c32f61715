# Cross build of zav-sort for IBM Z Linux (s390x, a big-endian host), linked
# statically:
#   cmake --toolchain cmake/s390x-linux-gnu.cmake -S . -B build-s390x
set(ZAV_SORT_LINUX_TRIPLE s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
