#!/usr/bin/env bash
# Usage: scripts/bullseye.sh WHEEL      (as root)
#
# Installs the Linux wheel WHEEL into a CPython 3.13 on Debian 11 (bullseye,
# glibc 2.31: older than manylinux_2_35 allows) and runs the whole pytest suite
# there against it, from a clean clone of this repository with ../shared
# beside it.
#
# The Debian 11 root is made once with debootstrap and kept as a tarball in
# ${KELVOR_CACHE:-~/.cache/kelvor}/bullseye, then unpacked afresh for every
# run. Debian 11 has no Python 3.13: scripts/interpreters.sh builds one inside
# the root from Debian's source (about 10 minutes once; the result is kept in
# the same cache folder, as are apt's and pip's downloads).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
CLONE=$(dirname "$HERE")
# shellcheck source=scripts/common.sh
. "$HERE/common.sh"

CACHE=${KELVOR_CACHE:-${HOME:-/root}/.cache/kelvor}/bullseye
WORK=${KELVOR_BULLSEYE_WORK:-/var/tmp/kelvor-bullseye}
MIRROR=${KELVOR_DEBIAN_MIRROR:-http://deb.debian.org/debian}
ROOT=$WORK/root

[ $# -eq 1 ] && [ -f "$1" ] || { sed -n '2,14s/^# \{0,1\}//p' "$0" >&2; exit 2; }
WHEEL=$(realpath "$1")
[ "$(id -u)" -eq 0 ] || { log "run me as root: debootstrap, chroot and mount need it"; exit 1; }
missing=()
command -v debootstrap >/dev/null || missing+=(debootstrap)
command -v zstd >/dev/null || missing+=(zstd)
[ ${#missing[@]} -eq 0 ] || { log "installing ${missing[*]} (seconds)"; apt_install "${missing[@]}"; }
mkdir -p "$CACHE" "$WORK"

took() { log "$(printf '%-36s %4d s' "$1" "$((SECONDS - $2))")"; }

# Mount points at or below $1, deepest first.
mounts_below() {
    awk -v root="$1" '$5 == root || index($5, root "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r
}

# Stops what still runs inside root $1, unmounts everything below it and
# deletes it; never deletes while something is still mounted there.
remove_root() {
    local root=$1 pid mnt
    [ -d "$root" ] || return 0
    for pid in /proc/[0-9]*; do
        [ "$(readlink "$pid/root" 2>/dev/null)" = "$root" ] && kill -9 "${pid#/proc/}" 2>/dev/null
    done
    for mnt in $(mounts_below "$root"); do
        umount "$mnt" 2>/dev/null || umount -l "$mnt" || true
    done
    if [ -n "$(mounts_below "$root")" ]; then
        log "something is still mounted below $root; not deleting it"
        return 1
    fi
    rm -rf "$root"
}

DEBOOTSTRAP_DIR=$WORK/debootstrap
trap 'remove_root "$ROOT"; remove_root "$DEBOOTSTRAP_DIR"' EXIT
trap 'exit 130' INT TERM

# The pristine root: Debian 11 minbase with git and ca-certificates.
pristine() {
    local tarball=$CACHE/root.tar.zst start=$SECONDS
    [ -f "$tarball" ] && return 0
    remove_root "$DEBOOTSTRAP_DIR"
    log "making a Debian 11 root with debootstrap (2 to 5 minutes, about 100 MB to download)"
    if ! nice debootstrap --variant=minbase --include=git,ca-certificates bullseye \
        "$DEBOOTSTRAP_DIR" "$MIRROR" >"$WORK/debootstrap.log" 2>&1; then
        tail -n 20 "$WORK/debootstrap.log" >&2
        log "debootstrap failed: $WORK/debootstrap.log"
        return 1
    fi
    rm -rf "$DEBOOTSTRAP_DIR"/var/cache/apt/archives/*.deb "$DEBOOTSTRAP_DIR"/var/lib/apt/lists/*_*
    tar -C "$DEBOOTSTRAP_DIR" --zstd -cf "$tarball.part" .
    mv "$tarball.part" "$tarball"
    remove_root "$DEBOOTSTRAP_DIR"
    took "debootstrap and pack" "$start"
}

bind_cache() { # HOST_DIR ROOT_DIR
    mkdir -p "$1" "$2"
    mount --bind "$1" "$2"
}

# Runs a command in the root with a login's plain environment.
inside() {
    chroot "$ROOT" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# Unpacks the pristine root afresh, mounts /proc, /sys, /dev and the caches,
# lets it reach PyPI and Debian as this machine does (its certificates and
# resolver), and puts a clean clone with ../shared beside it in /work.
enter() {
    local start=$SECONDS d
    remove_root "$ROOT"
    mkdir -p "$ROOT"
    tar -C "$ROOT" --zstd -xf "$CACHE/root.tar.zst"
    for d in proc sys dev; do
        mount --rbind "/$d" "$ROOT/$d"
        mount --make-rslave "$ROOT/$d"
    done
    bind_cache "$CACHE/apt" "$ROOT/var/cache/apt/archives"
    bind_cache "$CACHE/pip" "$ROOT/root/.cache/pip"
    bind_cache "$CACHE/kelvor" "$ROOT/root/.cache/kelvor"
    cp /usr/local/share/ca-certificates/*.crt "$ROOT/usr/local/share/ca-certificates/" 2>/dev/null || true
    inside update-ca-certificates >/dev/null 2>&1 || { log "update-ca-certificates failed in the root"; return 1; }
    rm -f "$ROOT/etc/resolv.conf"
    cp -L /etc/resolv.conf "$ROOT/etc/resolv.conf"
    mkdir -p "$ROOT/work/wheel"
    git clone -q --no-hardlinks "$CLONE" "$ROOT/work/kelvor_native"
    [ -d "$CLONE/../shared" ] && cp -a "$CLONE/../shared" "$ROOT/work/shared"
    cp "$WHEEL" "$ROOT/work/wheel/"
    took "unpack, mounts, clone" "$start"
}

start=$SECONDS
pristine
enter
inside bash -c '. /etc/os-release; ldd --version | head -n1; echo "Debian $VERSION_ID"' >&2

start=$SECONDS
log "CPython 3.13 for Debian 11 (scripts/interpreters.sh: about 10 minutes the first time, a second after)"
python=$(inside /work/kelvor_native/scripts/interpreters.sh 3.13)
took "CPython 3.13" "$start"

start=$SECONDS
log "a venv with the wheel $(basename "$WHEEL") and the test packages (1 to 3 minutes)"
# The root has no compiler: each test package comes as a wheel or not at all
# (the tests that compare with a package that is missing skip).
inside bash -c "set -e; cd /work/kelvor_native
    '$python' -m venv /work/venv
    pip='/work/venv/bin/python -m pip install -q --disable-pip-version-check --only-binary=:all:'
    \$pip /work/wheel/*.whl
    sed -e 's/#.*//' -e '/^[[:space:]]*\$/d' requirements-dev.txt | while read -r req; do
        \$pip \"\$req\" >/dev/null 2>&1 || echo \"==> no wheel of \$req for Debian 11: left out\" >&2
    done"
took "venv and wheel" "$start"

start=$SECONDS
log "the pytest suite on Debian 11 against the wheel (a few minutes)"
inside bash -c 'set -e; cd /work/kelvor_native
    /work/venv/bin/python -c "import os, sys, kelvor_native
assert kelvor_native.__file__.startswith(sys.prefix), kelvor_native.__file__
print(sys.version.split()[0], os.confstr(\"CS_GNU_LIBC_VERSION\"), kelvor_native.__file__)"
    /work/venv/bin/python -m pytest -q -p no:cacheprovider'
took "pytest on Debian 11" "$start"
