# Toolchain of an MSVC user's project, as tests/msvc/CMakeLists.txt is built:
# clang-cl compiling for i686-pc-windows-msvc, lld-link linking. There is no
# Windows SDK or C runtime here, so CMake is told the compiler works rather
# than having it link a test program, and programs name every library they
# link (no default ones).
#     -DZOPHTTP_CLANG_CL=... -DZOPHTTP_LLD_LINK=...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR X86)
set(CMAKE_C_COMPILER ${ZOPHTTP_CLANG_CL})
set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_LINKER ${ZOPHTTP_LLD_LINK})
set(CMAKE_C_COMPILER_WORKS TRUE)
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "no default libraries" FORCE)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZOPHTTP_CLANG_CL ZOPHTTP_LLD_LINK)
