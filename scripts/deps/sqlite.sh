#!/usr/bin/env bash
# SQLite for i686-w64-mingw32 from Debian's source package sqlite3: the
# amalgamation is made from the source tree (main.mk, needs tclsh and the host
# compiler for its generators), then sqlite3.c is compiled with the mingw
# compiler into a static libsqlite3.a. Installs sqlite3.h, sqlite3ext.h and
# lib/libsqlite3.a. Compiling sqlite3.c is the slow part (about a minute at
# -O2), which is why it is built once per machine and kept here.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
COMPONENT=sqlite

upstream=3.40.1
version=$(debian_source_version sqlite3 "$upstream" libsqlite3-dev)
# Serialized threading mode by default; the library opens its connection in
# that mode anyway.
cflags=(-O2 -DNDEBUG -DSQLITE_THREADSAFE=1)

stamp=$(stamp_text sqlite "$version" "$MINGW_CC" "${cflags[@]}")
if stamp_matches sqlite "$stamp" lib/libsqlite3.a include/sqlite3.h; then
    report "sqlite $version: up to date"
    exit 0
fi

t0=$SECONDS
rm -f "$STAMPS/sqlite"
src=$WORK/src/sqlite3-$version
build=$WORK/build/sqlite
fetch_debian_source sqlite3 "$version" "$src"
rm -rf "$build"
mkdir -p "$build"
make -C "$build" -f "$src/main.mk" TOP="$src" BCC="gcc -O0" -j "$JOBS" sqlite3.c
"$MINGW_CC" "${cflags[@]}" -c "$build/sqlite3.c" -o "$build/sqlite3.o"
rm -f "$build/libsqlite3.a"
"$MINGW_AR" rcs "$build/libsqlite3.a" "$build/sqlite3.o"
stage=$build/stage
install -D -m 644 "$build/sqlite3.h" "$stage$PREFIX/include/sqlite3.h"
install -D -m 644 "$src/src/sqlite3ext.h" "$stage$PREFIX/include/sqlite3ext.h"
install -D -m 644 "$build/libsqlite3.a" "$stage$PREFIX/lib/libsqlite3.a"
install_staged "$stage"
write_stamp sqlite "$stamp"
report "sqlite $version: built ($((SECONDS - t0)) s)"
