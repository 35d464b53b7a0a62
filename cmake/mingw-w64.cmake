# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix thread model,
# which std::thread needs). The static libraries the connector links come from
# scripts/windows-deps, whose prefix is NORVANE_WINDOWS_DEPS (the environment
# variable of the same name is read when the cache variable is not given).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(NORVANE_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${NORVANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NORVANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${NORVANE_MINGW_TRIPLE}-windres)

if(NOT NORVANE_WINDOWS_DEPS AND DEFINED ENV{NORVANE_WINDOWS_DEPS})
  set(NORVANE_WINDOWS_DEPS $ENV{NORVANE_WINDOWS_DEPS})
endif()
if(NOT NORVANE_WINDOWS_DEPS)
  message(FATAL_ERROR "NORVANE_WINDOWS_DEPS is not set: run scripts/windows-deps, which prints the prefix")
endif()
set(NORVANE_WINDOWS_DEPS ${NORVANE_WINDOWS_DEPS} CACHE PATH "Prefix of the cross-built static libraries")
# Try-compiles see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NORVANE_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${NORVANE_MINGW_TRIPLE} ${NORVANE_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and the other built programs run under Wine. The prefix is made once
# per run by scripts/test (WINEPREFIX in the environment).
find_program(NORVANE_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(NORVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NORVANE_WINE})
endif()
