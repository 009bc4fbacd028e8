# Toolchain for the 32-bit Windows build: mingw-w64 i686 with the posix thread
# model (the win32 model of GCC 12 has no std::mutex), libraries from the
# mingw sysroot and from the dependency prefix made by scripts/build-win32-deps,
# test executables run under Wine through scripts/wine-run.
#
# The dependency prefix is ${ZOPHTTP_DEPS_DIR}/i686-w64-mingw32, where
# ZOPHTTP_DEPS_DIR comes from the CMake variable of that name, else from the
# environment, else /opt/zophttp-deps.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ZOPHTTP_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ZOPHTTP_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZOPHTTP_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZOPHTTP_MINGW_TRIPLE}-windres)

if(NOT ZOPHTTP_DEPS_DIR)
  if(DEFINED ENV{ZOPHTTP_DEPS_DIR} AND NOT "$ENV{ZOPHTTP_DEPS_DIR}" STREQUAL "")
    set(ZOPHTTP_DEPS_DIR "$ENV{ZOPHTTP_DEPS_DIR}")
  else()
    set(ZOPHTTP_DEPS_DIR /opt/zophttp-deps)
  endif()
endif()
set(ZOPHTTP_DEPS_PREFIX "${ZOPHTTP_DEPS_DIR}/${ZOPHTTP_MINGW_TRIPLE}")
set(ZOPHTTP_MINGW_SYSROOT /usr/${ZOPHTTP_MINGW_TRIPLE})
# try_compile projects read this file again; hand them the same deps dir.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZOPHTTP_DEPS_DIR)

set(CMAKE_FIND_ROOT_PATH "${ZOPHTTP_DEPS_PREFIX}" "${ZOPHTTP_MINGW_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static zlib of Debian's libz-mingw-w64-dev: with the import library
# (libz.dll.a) the result would need zlib1.dll beside it.
set(ZLIB_LIBRARY "${ZOPHTTP_MINGW_SYSROOT}/lib/libz.a" CACHE FILEPATH
    "static zlib for ${ZOPHTTP_MINGW_TRIPLE}")
set(ZLIB_INCLUDE_DIR "${ZOPHTTP_MINGW_SYSROOT}/include" CACHE PATH
    "zlib headers for ${ZOPHTTP_MINGW_TRIPLE}")

# Test executables (CTest, add_custom_command on built tools) run under Wine.
get_filename_component(_zophttp_wine_run "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_zophttp_wine_run}")
unset(_zophttp_wine_run)
