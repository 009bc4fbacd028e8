#!/usr/bin/env bash
# nghttp2 (the HTTP/2 framing library libcurl speaks h2 through) for
# i686-w64-mingw32 from Debian's source package nghttp2 (Debian's patches
# applied), with nghttp2's own CMake build: the library only, static. Installs
# include/nghttp2 and lib/libnghttp2.a. Its objects are compiled with
# NGHTTP2_STATICLIB, so they carry no dllexport marks that would make the DLL
# export nghttp2's functions; curl.sh compiles libcurl with the same macro.
# Built before curl, which finds it in the prefix.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
COMPONENT=nghttp2

upstream=1.52.0
version=$(debian_source_version nghttp2 "$upstream" "libnghttp2-14:$(dpkg --print-architecture)")

options=(
    -DCMAKE_BUILD_TYPE=Release
    -DENABLE_LIB_ONLY=ON
    -DENABLE_STATIC_LIB=ON
    -DENABLE_SHARED_LIB=OFF
    -DENABLE_DOC=OFF
    -DENABLE_FAILMALLOC=OFF
    -DWITH_LIBXML2=OFF
    -DWITH_JEMALLOC=OFF
    # The posix mingw runtime has clock_gettime as well as GetTickCount64;
    # with both, nghttp2 1.52's nghttp2_time.c calls a fallback it did not
    # compile. GetTickCount64 alone is what a Windows build of it uses.
    -DHAVE_CLOCK_GETTIME=OFF
)
stamp=$(stamp_text nghttp2 "$version" "${options[@]}")
if stamp_matches nghttp2 "$stamp" lib/libnghttp2.a include/nghttp2/nghttp2.h \
    include/nghttp2/nghttp2ver.h; then
    report "nghttp2 $version: up to date"
    exit 0
fi

t0=$SECONDS
rm -f "$STAMPS/nghttp2"
src=$WORK/src/nghttp2-$version
build=$WORK/build/nghttp2
fetch_debian_source nghttp2 "$version" "$src"
cmake_configure "$src" "$build" "${options[@]}"
cmake_build_staged "$build"
install_staged "$build.stage"
write_stamp nghttp2 "$stamp"
report "nghttp2 $version: built ($((SECONDS - t0)) s)"
