#!/usr/bin/env bash
# libcurl for i686-w64-mingw32 from Debian's source package curl (Debian's
# patches applied), with curl's own CMake build: static, Schannel for TLS,
# threaded resolver, zlib from the mingw package's static libz.a (the toolchain
# file points ZLIB_LIBRARY there), no optional libraries the DLL would have to
# carry. Installs include/curl, lib/libcurl.a and the CURL CMake package
# (lib/cmake/CURL, target CURL::libcurl, which brings CURL_STATICLIB).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
COMPONENT=curl

upstream=7.88.1
version=$(debian_source_version curl "$upstream" libcurl4-openssl-dev)

options=(
    -DCMAKE_BUILD_TYPE=Release
    -DBUILD_SHARED_LIBS=OFF
    -DBUILD_CURL_EXE=OFF
    -DBUILD_TESTING=OFF
    -DENABLE_MANUAL=OFF
    -DCURL_ENABLE_SSL=ON
    -DCURL_USE_SCHANNEL=ON
    -DCURL_USE_OPENSSL=OFF
    -DENABLE_THREADED_RESOLVER=ON
    -DENABLE_ARES=OFF
    -DCURL_DISABLE_LDAP=ON
    -DCURL_DISABLE_LDAPS=ON
    -DCURL_USE_LIBSSH2=OFF
    -DCURL_USE_LIBSSH=OFF
    -DCURL_USE_LIBPSL=OFF
    -DUSE_LIBIDN2=OFF
    -DUSE_WIN32_IDN=OFF
    -DCURL_BROTLI=OFF
    -DCURL_ZSTD=OFF
    -DUSE_NGHTTP2=OFF
    -DCURL_USE_GSSAPI=OFF
    # Otherwise the Linux host's CA bundle path is baked into the library.
    -DCURL_CA_BUNDLE=none
    -DCURL_CA_PATH=none
)
stamp=$(stamp_text curl "$version" "${options[@]}")
if stamp_matches curl "$stamp" lib/libcurl.a include/curl/curl.h \
    lib/cmake/CURL/CURLConfig.cmake; then
    report "curl $version: up to date"
    exit 0
fi

t0=$SECONDS
rm -f "$STAMPS/curl"
src=$WORK/src/curl-$version
build=$WORK/build/curl
fetch_debian_source curl "$version" "$src"
rm -rf "$build"
# configure runs some 140 checks one after the other: about a minute.
cmake -S "$src" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN_FILE" \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DCMAKE_INSTALL_LIBDIR=lib \
    "${options[@]}"
grep -q '^ZLIB_LIBRARY:FILEPATH=.*/libz\.a$' "$build/CMakeCache.txt" &&
    grep -q '^#define HAVE_LIBZ 1' "$build/lib/curl_config.h" ||
    { echo "curl's configure did not pick up the static libz.a" >&2; exit 1; }
cmake --build "$build" -j "$JOBS"
rm -rf "$build.stage"
DESTDIR=$build.stage cmake --install "$build"
install_staged "$build.stage"
write_stamp curl "$stamp"
report "curl $version: built ($((SECONDS - t0)) s)"
