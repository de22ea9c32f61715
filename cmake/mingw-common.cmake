# Shared part of the MinGW-w64 cross builds: a Windows console program built
# with the -posix compilers (they carry std::thread) and linked statically,
# so the .exe needs no MinGW run-time DLLs beside it.
# The including file sets ZAV_SORT_MINGW_TRIPLE first.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${ZAV_SORT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZAV_SORT_MINGW_TRIPLE}-g++-posix)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest starts the test programs through Wine when it is installed.
find_program(ZAV_SORT_WINE wine)
if(ZAV_SORT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZAV_SORT_WINE})
endif()

# Look for libraries and headers in the cross root only; programs run on the host.
set(CMAKE_FIND_ROOT_PATH /usr/${ZAV_SORT_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
