#!/usr/bin/env bash
# Usage: scripts/libdeflate.sh TARGET
#
# Prints the prefix (include/libdeflate.h, lib/libdeflate.a) of a static
# libdeflate built for TARGET, building it when the cache does not hold it
# yet; every message goes to stderr. TARGET is a Zig target triple
# (aarch64-macos, x86_64-linux-gnu.2.28, x86_64-windows-gnu, ...: built with
# cmake/zig.cmake) or `native` (the default C compiler).
#
# The source is Debian's libdeflate 1.14-1 on every platform, the version the
# Linux build links from Debian 12, so compressed output is the same
# everywhere. With apt-get it comes through `apt-get source` from a sources
# list of this script's own (the machine's apt sources stay as they are);
# elsewhere (CI runners of other systems) the same files are downloaded from
# Debian's archive and checked against their SHA-256 digests below.
# Cache: ${KELVOR_CACHE:-~/.cache/kelvor}/libdeflate/1.14-1/{src,TARGET}.
# KELVOR_ZIG_PYTHON names the Python with ziglang (default: python3).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(dirname "$HERE")
# shellcheck source=scripts/common.sh
. "$HERE/common.sh"

VERSION=1.14-1
SUITE=bookworm
MIRROR=${KELVOR_DEBIAN_MIRROR:-http://deb.debian.org/debian}
ORIG=libdeflate_1.14.orig.tar.gz
ORIG_SHA256=89e7df898c37c3427b0f39aadcf733731321a278771d20fc553f92da8d4808ac
DEBIAN=libdeflate_1.14-1.debian.tar.xz
DEBIAN_SHA256=4794c379cc4e77eaeb283620bd80a7ce57b858af508f80ba6d5efbc4bcb10434
CACHE=${KELVOR_CACHE:-${HOME:-/root}/.cache/kelvor}/libdeflate/$VERSION

[ $# -eq 1 ] || { sed -n '2,18s/^# \{0,1\}//p' "$0" >&2; exit 2; }
TARGET=$1

# Debian's source package, unpacked with its patches applied, in $CACHE/src.
fetch() {
    local src=$CACHE/src
    [ -f "$src/libdeflate-1.14/.unpacked" ] && return 0
    rm -rf "$src" && mkdir -p "$src"
    if command -v apt-get >/dev/null && command -v dpkg-source >/dev/null &&
        [ -f /usr/share/keyrings/debian-archive-keyring.gpg ]; then
        local apt=$src/apt
        mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
        printf 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s %s main\n' \
            "$MIRROR" "$SUITE" >"$apt/sources.list"
        local opts=(-q -o Dir::Etc::sourcelist="$apt/sources.list" -o Dir::Etc::sourceparts=/dev/null
            -o Dir::State::lists="$apt/lists" -o Dir::Cache="$apt/cache" -o APT::Sandbox::User=root)
        log "downloading Debian's libdeflate $VERSION source package with apt-get source (seconds)"
        apt-get "${opts[@]}" update >"$apt/log" 2>&1 || { cat "$apt/log" >&2; return 1; }
        (cd "$src" && apt-get "${opts[@]}" source --download-only "libdeflate=$VERSION") >>"$apt/log" 2>&1 ||
            { cat "$apt/log" >&2; return 1; }
        (cd "$src" && dpkg-source -x "libdeflate_$VERSION.dsc" libdeflate-1.14) >>"$apt/log" 2>&1 ||
            { cat "$apt/log" >&2; return 1; }
        rm -rf "$apt"
    else
        log "downloading Debian's libdeflate $VERSION source from $MIRROR (seconds)"
        local f py
        py=$(command -v python3 || command -v python) || { log "no Python to download with"; return 1; }
        for f in "$ORIG" "$DEBIAN"; do
            "$py" -c 'import sys, urllib.request; urllib.request.urlretrieve(sys.argv[1], sys.argv[2])' \
                "$MIRROR/pool/main/libd/libdeflate/$f" "$src/$f"
        done
        (cd "$src" && printf '%s  %s\n%s  %s\n' "$ORIG_SHA256" "$ORIG" "$DEBIAN_SHA256" "$DEBIAN" |
            { sha256sum -c - 2>/dev/null || shasum -a 256 -c -; }) >&2 ||
            { log "libdeflate's source does not match its digests"; return 1; }
        mkdir "$src/libdeflate-1.14"
        tar -C "$src/libdeflate-1.14" --strip-components=1 -xzf "$src/$ORIG"
        tar -C "$src/libdeflate-1.14" -xJf "$src/$DEBIAN"
        local p
        while read -r p; do
            [ -n "$p" ] && patch -d "$src/libdeflate-1.14" -p1 -s <"$src/libdeflate-1.14/debian/patches/$p"
        done <"$src/libdeflate-1.14/debian/patches/series"
    fi
    touch "$src/libdeflate-1.14/.unpacked"
}

build() {
    local prefix=$CACHE/$TARGET build=$CACHE/build-$TARGET
    [ -f "$prefix/.built" ] && return 0
    fetch
    local cmake=cmake
    [ -x "$REPO/.venv/bin/cmake" ] && cmake=$REPO/.venv/bin/cmake
    local args=(-S "$REPO/cmake/libdeflate" -B "$build" -DLIBDEFLATE_SOURCE="$CACHE/src/libdeflate-1.14"
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release)
    if [ "$TARGET" != native ]; then
        args+=(-DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/zig.cmake" -DKELVOR_ZIG_TARGET="$TARGET")
        [ -n "${KELVOR_ZIG_PYTHON:-}" ] && args+=(-DKELVOR_ZIG_PYTHON="$KELVOR_ZIG_PYTHON")
    fi
    command -v ninja >/dev/null || [ -x "$REPO/.venv/bin/ninja" ] && args+=(-G Ninja)
    [ -x "$REPO/.venv/bin/ninja" ] && args+=(-DCMAKE_MAKE_PROGRAM="$REPO/.venv/bin/ninja")
    log "building libdeflate $VERSION for $TARGET (seconds; a few minutes when Zig first builds its runtime for the target)"
    rm -rf "$build" "$prefix"
    { "$cmake" "${args[@]}" && "$cmake" --build "$build" -j2 && "$cmake" --install "$build"; } \
        >"$CACHE/build-$TARGET.log" 2>&1 || {
        tail -n 30 "$CACHE/build-$TARGET.log" >&2; log "libdeflate's build failed: $CACHE/build-$TARGET.log"; return 1; }
    rm -rf "$build"
    touch "$prefix/.built"
}

mkdir -p "$CACHE"
build
echo "$CACHE/$TARGET"
