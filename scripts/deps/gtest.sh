#!/usr/bin/env bash
# GoogleTest and GoogleMock for i686-w64-mingw32, static, from Debian's
# sources in /usr/src/googletest. Installs headers, libgtest.a, libgtest_main.a,
# libgmock.a, libgmock_main.a and the GTest CMake package (lib/cmake/GTest).
# gtest's pthread layer is off: on Windows it uses the Win32 primitives, so a
# test exe needs no libwinpthread for GoogleTest (our own tests may still use
# std::thread of the posix compilers).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
COMPONENT=gtest

src=/usr/src/googletest
version=$(sed -n 's/^ *set(GOOGLETEST_VERSION \([0-9.]*\)).*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || { echo "no GoogleTest sources in $src (package googletest)" >&2; exit 1; }

options=(
    -DCMAKE_BUILD_TYPE=Release
    -DBUILD_SHARED_LIBS=OFF
    -DBUILD_GMOCK=ON
    -DINSTALL_GTEST=ON
    -Dgtest_disable_pthreads=ON
    -Dgtest_build_tests=OFF
    -Dgtest_build_samples=OFF
    -Dgmock_build_tests=OFF
)
stamp=$(stamp_text gtest "$version" "${options[@]}")
if stamp_matches gtest "$stamp" lib/libgtest.a lib/libgtest_main.a lib/libgmock.a \
    lib/libgmock_main.a include/gtest/gtest.h include/gmock/gmock.h \
    lib/cmake/GTest/GTestConfig.cmake; then
    report "gtest $version: up to date"
    exit 0
fi

t0=$SECONDS
rm -f "$STAMPS/gtest"
build=$WORK/build/gtest
cmake_configure "$src" "$build" "${options[@]}"
cmake_build_staged "$build"
install_staged "$build.stage"
write_stamp gtest "$stamp"
report "gtest $version: built ($((SECONDS - t0)) s)"
