# Shared part of the cross builds for other Linux hosts: Debian's cross
# compilers for the triple, a static program (it runs on any Linux of that
# processor, and under qemu-user without the target's libraries), and tests
# started through qemu-user when it is installed.
# The including file sets ZAV_SORT_LINUX_TRIPLE and CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${ZAV_SORT_LINUX_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZAV_SORT_LINUX_TRIPLE}-g++)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest starts the test programs through the emulator (Debian's qemu-user).
find_program(ZAV_SORT_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR})
if(ZAV_SORT_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZAV_SORT_QEMU})
endif()

# Look for libraries and headers in the cross root only; programs run on the host.
set(CMAKE_FIND_ROOT_PATH /usr/${ZAV_SORT_LINUX_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
