# Shared by scripts/build-win32-deps and the component scripts beside this
# file (sourced, not run). Defines the directory layout and the stamp logic.
#
#   ${ZOPHTTP_DEPS_DIR:-/opt/zophttp-deps}/
#       i686-w64-mingw32/        the prefix: include/, lib/, lib/cmake/
#       i686-w64-mingw32/.stamps one stamp per component
#       work/dl                  Debian source packages as downloaded
#       work/src, work/build     unpacked sources and build trees
#       logs/                    one log per component

DEPS_SCRIPTS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_ROOT=$(cd "$DEPS_SCRIPTS/../.." && pwd)
TOOLCHAIN_FILE=$REPO_ROOT/cmake/mingw-i686.cmake
MINGW_TRIPLE=i686-w64-mingw32
MINGW_CC=$MINGW_TRIPLE-gcc-posix
MINGW_AR=$MINGW_TRIPLE-ar
MINGW_SYSROOT=/usr/$MINGW_TRIPLE

DEPS_DIR=${ZOPHTTP_DEPS_DIR:-/opt/zophttp-deps}
PREFIX=$DEPS_DIR/$MINGW_TRIPLE
STAMPS=$PREFIX/.stamps
WORK=$DEPS_DIR/work
LOGS=$DEPS_DIR/logs
JOBS=$(nproc 2>/dev/null || echo 2)
export ZOPHTTP_DEPS_DIR=$DEPS_DIR

# Hash of the files that decide how a component is built: this file, the
# component's script and the toolchain file. Comment and blank lines do not
# count, so editing a comment rebuilds nothing.
build_recipe_hash() {
    local f
    for f in "$DEPS_SCRIPTS/common.sh" "$1" "$TOOLCHAIN_FILE"; do
        printf '== %s\n' "${f##*/}"
        grep -Ev '^[[:space:]]*(#|$)' "$f"
    done | sha256sum | cut -d' ' -f1
}

# stamp_text NAME VERSION OPTIONS... : the stamp a build of NAME writes.
stamp_text() {
    local name=$1 version=$2
    shift 2
    printf 'component=%s\nversion=%s\noptions=%s\nrecipe=%s\n' \
        "$name" "$version" "$*" "$(build_recipe_hash "$DEPS_SCRIPTS/$name.sh")"
}

# stamp_matches NAME TEXT FILE... : true when the stamp of NAME holds TEXT and
# every FILE (relative to the prefix) exists.
stamp_matches() {
    local name=$1 text=$2 f
    shift 2
    [ -f "$STAMPS/$name" ] || return 1
    [ "$(cat "$STAMPS/$name")" = "$text" ] || return 1
    for f in "$@"; do
        [ -e "$PREFIX/$f" ] || return 1
    done
}

write_stamp() {
    mkdir -p "$STAMPS"
    printf '%s\n' "$2" >"$STAMPS/$1.tmp"
    mv -f "$STAMPS/$1.tmp" "$STAMPS/$1"
}

# install_staged STAGE: moves a DESTDIR image of the prefix into the prefix.
# Each file is replaced by a rename, so a build using the prefix meanwhile sees
# the old file or the new one, never half of one; files whose content did not
# change are left alone, keeping their times, so consumers do not recompile.
install_staged() {
    local stage=$1$PREFIX f
    (cd "$stage" && find . \( -type f -o -type l \) -print) | while IFS= read -r f; do
        f=${f#./}
        if [ -f "$PREFIX/$f" ] && cmp -s "$stage/$f" "$PREFIX/$f"; then
            continue
        fi
        mkdir -p "$(dirname "$PREFIX/$f")"
        cp -a "$stage/$f" "$PREFIX/$f.new.$$"
        mv -f "$PREFIX/$f.new.$$" "$PREFIX/$f"
        printf 'installed %s\n' "$f"
    done
}

# cmake_configure SOURCE BUILD OPTIONS...: configures a CMake project afresh
# for the prefix with the mingw toolchain.
cmake_configure() {
    local src=$1 build=$2
    shift 2
    rm -rf "$build"
    cmake -S "$src" -B "$build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN_FILE" \
        -DCMAKE_INSTALL_PREFIX="$PREFIX" \
        -DCMAKE_INSTALL_LIBDIR=lib \
        "$@"
}

# cmake_build_staged BUILD: builds a configured project and installs it into
# BUILD.stage (a DESTDIR image of the prefix, for install_staged).
cmake_build_staged() {
    local build=$1
    cmake --build "$build" -j "$JOBS"
    rm -rf "$build.stage"
    DESTDIR=$build.stage cmake --install "$build"
}

# The one-line outcome a component reports to build-win32-deps.
report() {
    printf '%s\n' "$*" >"$WORK/$COMPONENT.result"
    printf '== %s\n' "$*"
}

# debian_source_version PACKAGE UPSTREAM [BINARY]: the Debian version of source
# PACKAGE to build. ZOPHTTP_<PACKAGE>_DEBVER overrides; otherwise the source
# version of the installed BINARY package (the one the native build uses) when
# apt offers it, else the newest one apt offers for UPSTREAM.
debian_source_version() {
    local pkg=$1 upstream=$2 binary=${3-} var v
    var=ZOPHTTP_$(printf '%s' "$pkg" | tr 'a-z0-9-' 'A-Z0-9_')_DEBVER
    if [ -n "${!var-}" ]; then
        printf '%s\n' "${!var}"
        return
    fi
    local offered
    offered=$(apt-cache showsrc "$pkg" 2>/dev/null | sed -n 's/^Version: //p')
    if [ -z "$offered" ]; then
        echo "apt offers no source of $pkg; are deb-src entries present (scripts/setup-deps)?" >&2
        return 1
    fi
    if [ -n "$binary" ]; then
        v=$(dpkg-query -W -f='${source:Version}' "$binary" 2>/dev/null || true)
        if [ -n "$v" ] && printf '%s\n' "$offered" | grep -qxF "$v"; then
            printf '%s\n' "$v"
            return
        fi
    fi
    v=$(printf '%s\n' "$offered" | grep -E "^([0-9]+:)?${upstream//./\\.}-" |
        sort -V | tail -n 1)
    if [ -z "$v" ]; then
        echo "apt offers no $pkg $upstream source (offered: $(echo $offered))" >&2
        return 1
    fi
    printf '%s\n' "$v"
}

# fetch_debian_source PACKAGE VERSION DEST: downloads the source package (kept
# in work/dl) and unpacks it with Debian's patches applied into DEST.
fetch_debian_source() {
    local pkg=$1 version=$2 dest=$3
    local dl=$WORK/dl dsc
    dsc=$dl/${pkg}_${version#*:}.dsc
    mkdir -p "$dl"
    # apt-get source skips the files it already has.
    (cd "$dl" && apt-get source --download-only -q "$pkg=$version")
    rm -rf "$dest"
    mkdir -p "$(dirname "$dest")"
    dpkg-source -x "$dsc" "$dest"
}
