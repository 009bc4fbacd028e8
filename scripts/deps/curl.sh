#!/usr/bin/env bash
# libcurl for i686-w64-mingw32 from Debian's source package curl (Debian's
# patches applied, then curl-schannel-alpn.patch beside this file), with curl's
# own CMake build: static, Schannel for TLS, threaded resolver, HTTP/2 through
# the static libnghttp2.a that nghttp2.sh puts into the prefix first, zlib from
# the mingw package's static libz.a (the toolchain file points ZLIB_LIBRARY
# there), no optional libraries the DLL would have to carry. Installs
# include/curl, lib/libcurl.a and the CURL CMake package (lib/cmake/CURL,
# target CURL::libcurl, which brings CURL_STATICLIB and links libnghttp2.a).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
COMPONENT=curl

upstream=7.88.1
version=$(debian_source_version curl "$upstream" libcurl4-openssl-dev)
# Schannel's ALPN (without it no HTTPS connection becomes HTTP/2), compiled
# for mingw-w64 and used under Wine 6 and later; see the patch's head.
alpn_patch=$DEPS_SCRIPTS/curl-schannel-alpn.patch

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
    -DUSE_NGHTTP2=ON
    # nghttp2's header declares its functions dllimport unless told that the
    # library is static.
    -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB
    -DCURL_USE_GSSAPI=OFF
    # Otherwise the Linux host's CA bundle path is baked into the library.
    -DCURL_CA_BUNDLE=none
    -DCURL_CA_PATH=none
)
# curl is built against the nghttp2 in the prefix: a new nghttp2 stamp (or
# patch) means a new curl stamp, so curl is built again after it.
[ -f "$STAMPS/nghttp2" ] && [ -f "$PREFIX/lib/libnghttp2.a" ] ||
    { echo "no nghttp2 in $PREFIX: nghttp2.sh runs first" >&2; exit 1; }
stamp=$(stamp_text curl "$version" "${options[@]}" \
    "patch=$(sha256sum <"$alpn_patch" | cut -d' ' -f1)" \
    "nghttp2=$(sha256sum <"$STAMPS/nghttp2" | cut -d' ' -f1)")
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
patch -d "$src" -p1 --forward --batch <"$alpn_patch"
# configure runs some 140 checks one after the other: about a minute.
cmake_configure "$src" "$build" "${options[@]}"
grep -q '^ZLIB_LIBRARY:FILEPATH=.*/libz\.a$' "$build/CMakeCache.txt" &&
    grep -q '^#define HAVE_LIBZ 1' "$build/lib/curl_config.h" ||
    { echo "curl's configure did not pick up the static libz.a" >&2; exit 1; }
grep -qxF "NGHTTP2_LIBRARY:FILEPATH=$PREFIX/lib/libnghttp2.a" "$build/CMakeCache.txt" &&
    grep -q '^#define USE_NGHTTP2 1' "$build/lib/curl_config.h" ||
    { echo "curl's configure did not pick up $PREFIX/lib/libnghttp2.a" >&2; exit 1; }
cmake_build_staged "$build"
# The CMake package names libnghttp2.a by its absolute path; make it relative
# to the package's own prefix, as its include directory is, so that the
# prefix still works when moved.
targets=$build.stage$PREFIX/lib/cmake/CURL/CURLTargets.cmake
sed -i "s|$PREFIX/lib/libnghttp2\.a|\${_IMPORT_PREFIX}/lib/libnghttp2.a|g" "$targets"
grep -qF '${_IMPORT_PREFIX}/lib/libnghttp2.a' "$targets" && ! grep -qF "$PREFIX" "$targets" ||
    { echo "unexpected nghttp2 entry in $targets" >&2; exit 1; }
install_staged "$build.stage"
write_stamp curl "$stamp"
report "curl $version: built ($((SECONDS - t0)) s)"
