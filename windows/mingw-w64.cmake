# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (POSIX threads variant).
#
# The Windows libraries come from scripts/windows-deps.sh: MORVENTA_WIN_DEPS (a CMake list of
# prefixes, as a cache variable or from the environment, see build/windows/deps.env) is the only
# place searched for libraries, headers and CMake packages besides MinGW's own, so nothing of the
# Linux system can leak into a Windows build. Programs (moc, rcc, uic, python3) are Linux ones.
#
# Test programs run under Wine through windows/wine-run.sh (CMAKE_CROSSCOMPILING_EMULATOR),
# so ctest and gtest_discover_tests work on a Windows build tree as on a Linux one.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MORVENTA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MORVENTA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MORVENTA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MORVENTA_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${MORVENTA_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${MORVENTA_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT DEFINED MORVENTA_WIN_DEPS AND DEFINED ENV{MORVENTA_WIN_DEPS})
  set(MORVENTA_WIN_DEPS "$ENV{MORVENTA_WIN_DEPS}")
endif()
set(MORVENTA_WIN_DEPS "${MORVENTA_WIN_DEPS}" CACHE STRING "Prefixes of the Windows libraries")
# try_compile projects read the toolchain file again; hand them the same prefixes.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MORVENTA_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${MORVENTA_MINGW_TRIPLE} ${MORVENTA_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
