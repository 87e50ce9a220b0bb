#!/usr/bin/env bash
# Usage: scripts/interpreters.sh NAME
#
# Prints the path of a CPython interpreter on stdout (every message goes to
# stderr), building it from Debian's source of CPython when the cache does not
# hold it yet. NAME is one of
#   3.13           CPython 3.13 with the interpreter lock, for Debian 12, which
#                  has no Python 3.13 package of its own
#   3.13t, 3.14t   free-threaded CPython 3.13 or 3.14
#   free-threaded  3.14t when python3.14's source can be had from Debian, else 3.13t
#
# The source comes from Debian's testing suite (`apt-get source` with a sources
# list of this script's own: the machine's apt sources stay as they are); the
# build dependencies come from the machine's own release. Each interpreter is
# installed into ${KELVOR_CACHE:-~/.cache/kelvor}/python/NAME and packed beside
# it as NAME.tar.zst, which restores it in seconds when the folder is gone.
# A prefix built on another release of Debian is built again.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/common.sh
. "$HERE/common.sh"

CACHE=${KELVOR_CACHE:-${HOME:-/root}/.cache/kelvor}
PYDIR=$CACHE/python
# Debian's suite whose source packages are used: the newest CPython releases.
SOURCE_SUITE=${KELVOR_SOURCE_SUITE:-testing}
MIRROR=${KELVOR_DEBIAN_MIRROR:-http://deb.debian.org/debian}
APT_HELPER=/usr/lib/apt/apt-helper  # part of apt: downloads without curl or wget
JOBS=$(nproc)

usage() { sed -n '2,17s/^# \{0,1\}//p' "$0"; }

# The release this machine runs, recorded in each prefix built here.
this_system() {
    local ID="" VERSION_ID="" VERSION_CODENAME=""
    # shellcheck disable=SC1091
    [ -r /etc/os-release ] && . /etc/os-release
    printf '%s %s %s\n' "${ID:-unknown}" "${VERSION_ID:-${VERSION_CODENAME:-unknown}}" "$(uname -m)"
}

executable() { # NAME -> bin/pythonX.Y[t]
    case "$1" in
        3.13) echo bin/python3.13 ;;
        3.13t) echo bin/python3.13t ;;
        3.14t) echo bin/python3.14t ;;
        *) return 1 ;;
    esac
}

# A prefix is usable when it was finished (its stamp is written last), on this
# release, and its interpreter starts.
usable() { # NAME
    local prefix=$PYDIR/$1
    [ -f "$prefix/.built-on" ] && [ "$(head -n1 "$prefix/.built-on")" = "$(this_system)" ] &&
        "$prefix/$(executable "$1")" -c 'import sys, venv, ensurepip' >/dev/null 2>&1
}

# The shared libraries that the interpreter's extension modules (ssl, sqlite3,
# ctypes, lzma, ...) load, for a cached interpreter on a system that did not
# build it (a fresh root of the same release): the -dev packages, whose names
# do not change between releases, bring them.
runtime_libraries() {
    local need
    mapfile -t need < <(missing_packages libssl-dev zlib1g-dev libbz2-dev liblzma-dev libffi-dev \
        libsqlite3-dev uuid-dev libreadline-dev)
    if [ ${#need[@]} -gt 0 ]; then
        log "installing the libraries CPython's modules load: ${need[*]} (under a minute)"
        apt_install "${need[@]}"
    fi
}

# Prints the interpreter's path when the cache holds it, unpacking the packed
# prefix when only that is left.
cached() { # NAME
    local name=$1 prefix=$PYDIR/$1
    if [ -f "$prefix/.built-on" ] || [ -f "$PYDIR/$name.tar.zst" ]; then runtime_libraries >&2; fi
    if usable "$name"; then echo "$prefix/$(executable "$name")"; return 0; fi
    [ -f "$PYDIR/$name.tar.zst" ] || return 1
    log "unpacking $PYDIR/$name.tar.zst (seconds)"
    rm -rf "$prefix"
    tar -C "$PYDIR" --zstd -xf "$PYDIR/$name.tar.zst" || return 1
    if usable "$name"; then echo "$prefix/$(executable "$name")"; return 0; fi
    log "$PYDIR/$name.tar.zst was built on another system ($(head -n1 "$prefix/.built-on" 2>/dev/null || echo unknown)); building again"
    rm -rf "$prefix"
    return 1
}

missing_packages() {
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || echo "$p"
    done
}

# What CPython's build needs from the machine's own release: the compiler,
# and the libraries behind ssl (pip), zlib, bz2, lzma, ctypes, sqlite3, uuid
# and readline; xz and zstd unpack the source and pack the result.
build_dependencies() {
    local need
    mapfile -t need < <(missing_packages gcc make pkg-config libc6-dev libssl-dev zlib1g-dev \
        libbz2-dev liblzma-dev libffi-dev libsqlite3-dev uuid-dev libreadline-dev xz-utils zstd)
    if [ ${#need[@]} -gt 0 ]; then
        log "installing what CPython's build needs: ${need[*]} (about a minute)"
        apt_install "${need[@]}"
    fi
}

# apt with a sources list of its own (deb-src for $SOURCE_SUITE), lists and
# package cache under $CACHE/apt: the machine's apt state is not touched.
APT_DIR=$CACHE/apt-$SOURCE_SUITE
own_apt() { # apt-get|apt-cache ARGUMENTS
    local tool=$1; shift
    "$tool" -q \
        -o Dir::Etc::sourcelist="$APT_DIR/sources.list" -o Dir::Etc::sourceparts=/dev/null \
        -o Dir::State::lists="$APT_DIR/lists" -o Dir::Cache="$APT_DIR/cache" \
        -o Acquire::Check-Valid-Until=false -o APT::Sandbox::User=root "$@"
}

# Downloads the newest python$1 source package of $SOURCE_SUITE into
# $CACHE/src and prints the upstream tarball's path; fails when the suite does
# not list it or its files cannot be downloaded.
fetch_source() { # 3.13 | 3.14
    local package=python$1 dir=$CACHE/src/python$1
    mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial" "$dir"
    local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    if [ ! -f "$keyring" ]; then
        log "installing debian-archive-keyring to check Debian's source packages"
        apt_install debian-archive-keyring
    fi
    printf 'deb-src [signed-by=%s] %s %s main\n' "$keyring" "$MIRROR" "$SOURCE_SUITE" >"$APT_DIR/sources.list"
    log "reading the list of $SOURCE_SUITE's source packages (seconds; about 25 MB the first time)"
    own_apt apt-get update >/dev/null 2>"$APT_DIR/update.log" || { cat "$APT_DIR/update.log" >&2; return 1; }
    local version
    version=$(own_apt apt-cache showsrc --only-source "$package" 2>/dev/null |
        sed -n 's/^Version: //p' | sort -V | tail -n1)
    if [ -z "$version" ]; then
        log "$SOURCE_SUITE lists no source package $package"
        return 1
    fi
    local upstream=${version%-*}
    upstream=${upstream#*:}
    local orig
    orig=$(find "$dir" -maxdepth 1 -name "${package}_${upstream}.orig.tar.*" ! -name '*.asc' | head -n1)
    if [ -z "$orig" ]; then
        log "downloading the source of $package $version from $SOURCE_SUITE (about 30 MB, under a minute)"
        rm -rf "$dir" && mkdir -p "$dir"
        if ! (cd "$dir" && own_apt apt-get source --download-only "$package=$version" >"$dir/download.log" 2>&1); then
            tail -n 3 "$dir/download.log" >&2
            log "Debian does not serve the files of $package $version here"
            rm -rf "$dir" && mkdir -p "$dir"
            earlier_upload "$package" "$upstream" "$dir" || { rm -rf "$dir"; return 1; }
            return 0
        fi
        orig=$(find "$dir" -maxdepth 1 -name "${package}_${upstream}.orig.tar.*" ! -name '*.asc' | head -n1)
    fi
    [ -n "$orig" ] || { log "no upstream tarball in $package $version's source package"; return 1; }
    echo "$orig"
}

# The mirror can list a version whose files it does not serve (yet) while its
# pool still holds earlier uploads of the same release. Takes the newest of the
# six patch releases before UPSTREAM whose .dsc is served, when that .dsc
# carries a good signature from Debian's keyring (package debian-keyring:
# Debian developers' keys, checked by apt) and its upstream tarball has the
# signed size and SHA-256. Prints the tarball's path.
earlier_upload() { # PACKAGE UPSTREAM DIR
    local package=$1 upstream=$2 dir=$3
    local pool=$MIRROR/pool/main/${package:0:1}/$package
    local series=${upstream%.*} patch=${upstream##*.} p revision version=""
    [[ $patch =~ ^[0-9]+$ ]] || return 1
    log "looking for an earlier upload of $package $series in the mirror's pool (seconds)"
    for ((p = patch - 1; p >= 0 && p >= patch - 6; p--)); do
        for revision in 3 2 1; do
            if "$APT_HELPER" download-file "$pool/${package}_$series.$p-$revision.dsc" \
                "$dir/$package.dsc" >/dev/null 2>&1; then
                version=$series.$p-$revision
                break 2
            fi
        done
    done
    [ -n "$version" ] || { log "the pool holds no earlier upload of $package $series"; return 1; }
    local keyring=/usr/share/keyrings/debian-keyring.gpg
    if [ ! -f "$keyring" ]; then
        log "installing debian-keyring to check $package $version's signature (about 30 MB, under a minute)"
        apt_install debian-keyring
    fi
    # Only what the signature covers is read: gpgv writes out the signed text.
    if ! gpgv --keyring "$keyring" --output "$dir/signed.dsc" "$dir/$package.dsc" 2>"$dir/gpgv.log"; then
        cat "$dir/gpgv.log" >&2
        log "$package $version's .dsc carries no good signature from Debian's keyring: not used"
        return 1
    fi
    # The signed text names what it is (a signed .dsc of another version under this name is refused).
    if ! grep -qx "Source: $package" "$dir/signed.dsc" || ! grep -qx "Version: $version" "$dir/signed.dsc"; then
        log "$package $version's .dsc is signed for another package or version: not used"
        return 1
    fi
    local sha size name
    read -r sha size name < <(awk '/^Checksums-Sha256:/ { inside = 1; next }
        inside && /^ / { if ($3 ~ /\.orig\.tar\.[a-z]+$/) { print; exit } next }
        { inside = 0 }' "$dir/signed.dsc")
    [ -n "${name:-}" ] || { log "no upstream tarball in $package $version's .dsc"; return 1; }
    log "downloading the source of $package $version (signed by $(sed -n 's/^gpgv: Good signature from "\(.*\)"$/\1/p' "$dir/gpgv.log" | head -n1)), about 25 MB, under a minute"
    "$APT_HELPER" download-file "$pool/$name" "$dir/$name" "SHA256:$sha" >"$dir/download.log" 2>&1 || {
        tail -n 3 "$dir/download.log" >&2; log "$name: not served, or not the signed bytes"; rm -f "$dir/$name"; return 1; }
    [ "$(stat -c %s "$dir/$name")" = "$size" ] || { log "$name: not the signed size"; rm -f "$dir/$name"; return 1; }
    echo "$dir/$name"
}

# Builds NAME from the upstream tarball $2 into $PYDIR/NAME and packs it.
build() { # NAME TARBALL
    local name=$1 tarball=$2 prefix=$PYDIR/$1 work=$CACHE/build/$1
    # CPython's own test suite is left out: a third of the install's time.
    local flags=(--prefix="$prefix" --with-ensurepip=install --disable-test-modules)
    case "$name" in *t) flags+=(--disable-gil) ;; esac
    build_dependencies
    rm -rf "$prefix" "$PYDIR/$name.tar.zst"
    # A build that was stopped (make removes the file it was making) goes on
    # where it stopped when the source and the options are the same.
    local configured
    configured="$(basename "$tarball") ${flags[*]} on $(this_system)"
    if [ "$(cat "$work/.configured" 2>/dev/null)" = "$configured" ]; then
        log "going on with the build stopped earlier in $work"
    else
        rm -rf "$work"
        mkdir -p "$work"
        log "unpacking $(basename "$tarball") (seconds)"
        tar -C "$work" --strip-components=1 -xf "$tarball" || return 1
        log "configuring CPython $name: ./configure ${flags[*]:1} (about a minute; log in $work/build.log)"
        (cd "$work" && nice ./configure "${flags[@]}") >"$work/build.log" 2>&1 || {
            tail -n 20 "$work/build.log" >&2; log "configure failed: $work/build.log"; return 1; }
        echo "$configured" >"$work/.configured"
    fi
    log "compiling CPython $name with make -j$JOBS (about 8 minutes on 2 cores, 3 on 8)"
    nice make -C "$work" -j"$JOBS" >>"$work/build.log" 2>&1 || {
        tail -n 30 "$work/build.log" >&2; log "make failed: $work/build.log"; return 1; }
    log "installing it into $prefix (about a minute: the standard library is compiled to bytecode)"
    nice make -C "$work" install >>"$work/build.log" 2>&1 || {
        tail -n 30 "$work/build.log" >&2; log "make install failed: $work/build.log"; return 1; }
    { this_system; echo "CPython $name from $(basename "$tarball")"; } >"$prefix/.built-on"
    usable "$name" || { log "the built interpreter $prefix/$(executable "$name") does not start"; return 1; }
    log "packing it into $PYDIR/$name.tar.zst (seconds)"
    tar -C "$PYDIR" --zstd -cf "$PYDIR/$name.tar.zst.part" "$name"
    mv "$PYDIR/$name.tar.zst.part" "$PYDIR/$name.tar.zst"
    rm -rf "$work"
    echo "$prefix/$(executable "$name")"
}

# NAME's interpreter, from the cache or built; one build of a NAME at a time.
interpreter() { # NAME
    local name=$1 tarball
    mkdir -p "$PYDIR"
    exec 9>"$PYDIR/.$name.lock"
    if ! flock -n 9; then
        log "another process is building $name; waiting for it"
        flock 9
    fi
    cached "$name" && return 0
    log "no CPython $name in $PYDIR yet: getting Debian's source and building it (about 10 minutes)"
    tarball=$(fetch_source "${name%t}") || return 1
    build "$name" "$tarball"
}

main() {
    case "${1:-}" in
        3.13|3.13t|3.14t) interpreter "$1" ;;
        free-threaded)
            # 3.14t when it is cached or can be built here, else 3.13t.
            interpreter 3.14t || {
                log "no free-threaded CPython 3.14 here: free-threaded CPython 3.13 instead"
                interpreter 3.13t
            } ;;
        -h|--help) usage ;;
        *) usage >&2; exit 2 ;;
    esac
}

main "$@"
