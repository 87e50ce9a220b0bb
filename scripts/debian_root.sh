# Debian roots for the AArch64 jobs: made once with mmdebstrap, kept as a
# tarball in the cache folder, and unpacked afresh for every run so that no
# run sees what an earlier one left behind. An arm64 root runs its programs
# through qemu-user and binfmt_misc. Sourced after scripts/common.sh, never
# run; the caller sets -euo pipefail.

CACHE=${KELVOR_CACHE:-${HOME:-/root}/.cache/kelvor}
DEBIAN_MIRROR=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

# The static qemu that runs AArch64 programs on this machine, installed when
# missing (Debian 12: qemu-user-static; Debian 13 also ships it as qemu-user).
qemu_aarch64() {
    local q
    for q in qemu-aarch64-static qemu-aarch64; do
        if command -v "$q" >/dev/null && file -L "$(command -v "$q")" 2>/dev/null | grep -q 'statically linked'; then
            command -v "$q"; return 0
        fi
    done
    # Without `file`, trust the package's name.
    command -v qemu-aarch64-static && return 0
    return 1
}

# binfmt_misc mounted and an entry for AArch64 programs enabled, so that a
# chroot into an arm64 root runs its programs under qemu.
binfmt_ready() {
    if [ ! -e /proc/sys/fs/binfmt_misc/status ]; then
        log "mounting binfmt_misc at /proc/sys/fs/binfmt_misc"
        as_root mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    fi
    local entry=/proc/sys/fs/binfmt_misc/qemu-aarch64
    if [ ! -e "$entry" ] && command -v update-binfmts >/dev/null; then
        as_root update-binfmts --enable qemu-aarch64 >/dev/null 2>&1 || true
    fi
    if [ ! -e "$entry" ] && [ -f /usr/lib/binfmt.d/qemu-aarch64.conf ]; then
        as_root sh -c 'cat /usr/lib/binfmt.d/qemu-aarch64.conf > /proc/sys/fs/binfmt_misc/register' || true
    fi
    if [ ! -e "$entry" ]; then
        # No package registered it: register the static qemu ourselves,
        # opened now (flag F) so that chroots need no copy of it.
        local q
        q=$(qemu_aarch64)
        log "registering $q for AArch64 programs in binfmt_misc"
        as_root sh -c "printf '%s' ':qemu-aarch64:M::\\x7fELF\\x02\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\xb7\\x00:\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff:$q:FP' > /proc/sys/fs/binfmt_misc/register"
    fi
    if ! grep -qx enabled "$entry"; then
        as_root sh -c "echo 1 > $entry"
    fi
}

# Copies the static qemu into a root at the path binfmt_misc names as the
# interpreter, for entries registered without flag F (opened at exec time,
# inside the chroot).
qemu_into_root() {
    local root=$1 entry=/proc/sys/fs/binfmt_misc/qemu-aarch64 interp
    interp=$(awk '$1 == "interpreter" {print $2}' "$entry")
    if grep -q '^flags:.*F' "$entry"; then return 0; fi
    as_root mkdir -p "$root$(dirname "$interp")"
    as_root cp -L "$(qemu_aarch64)" "$root$interp"
}

# What a root leaves out: documentation, manual pages, translations (only
# the copyright files stay), and recommended packages.
MMDEBSTRAP_OPTIONS=(
    --variant=essential --mode=root
    --aptopt='APT::Install-Recommends "false"'
    --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/info/*'
    --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-exclude=/usr/share/doc/*'
    --dpkgopt='path-include=/usr/share/doc/*/copyright'
)

# Prints the tarball of a Debian 13 root for ARCH with PACKAGES (comma
# separated) on top of the essential packages, made with mmdebstrap when the
# cache has none. The name carries a digest of the package list, so a root
# made for another list is never taken for this one. mmdebstrap resolves and
# downloads with this machine's apt, installs with a few dpkg runs inside the
# root (under qemu, through binfmt_misc, for a foreign ARCH) and writes the
# tarball itself.
root_tarball() {
    local arch=$1 packages=$2 digest
    digest=$(printf '%s' "$packages" | sha256sum | cut -c1-8)
    local name=trixie-$arch-$digest
    local tar=$CACHE/$name.tar.zst
    if [ -f "$tar" ]; then echo "$tar"; return 0; fi
    local need=()
    command -v mmdebstrap >/dev/null || need+=(mmdebstrap)
    command -v zstd >/dev/null || need+=(zstd)
    [ -f /usr/share/keyrings/debian-archive-keyring.gpg ] || need+=(debian-archive-keyring)
    if [ ${#need[@]} -gt 0 ]; then
        log "installing Debian packages: ${need[*]} (under a minute)"
        apt_install "${need[@]}"
    fi
    mkdir -p "$CACHE"
    local start=$SECONDS
    if [ "$arch" = "$(dpkg --print-architecture)" ]; then
        log "making a Debian 13 $arch root with mmdebstrap (2 to 5 minutes, once: kept in $tar)"
    else
        log "making a Debian 13 $arch root with mmdebstrap: downloads and unpacks here, configures the"
        log "packages under qemu (5 to 15 minutes, more on a busy machine, once: kept in $tar;"
        log "log in $CACHE/$name.log)"
    fi
    # mmdebstrap picks the format and compression from the name's ending.
    rm -f "$CACHE/$name.part.tar.zst"
    as_root nice mmdebstrap --arch="$arch" "${MMDEBSTRAP_OPTIONS[@]}" --include="$packages" \
        trixie "$CACHE/$name.part.tar.zst" "$DEBIAN_MIRROR" >"$CACHE/$name.log" 2>&1 ||
        { log "mmdebstrap failed, see $CACHE/$name.log"; return 1; }
    mv "$CACHE/$name.part.tar.zst" "$tar"
    log "root ready in $((SECONDS - start)) s: $tar"
    echo "$tar"
}

# Mount points made by enter_root, unmounted (last first) by leave_root.
ROOT_MOUNTS=()
ROOT_DIR=

# Unpacks a root tarball into DIR (emptied first) and readies it for chroot:
# this machine's CA bundle and resolver, /proc, /sys and /dev bound in.
# leave_root undoes it; callers set `trap leave_root EXIT`.
enter_root() {
    local tar=$1 dir=$2
    leave_root
    # What an interrupted run (killed before its trap ran) left mounted: the
    # binds of this machine's folders must go before anything is removed.
    unmount_under "$dir"
    if mounted_under "$dir"; then
        log "cannot unmount everything under $dir: not removing it"; return 1
    fi
    as_root rm -rf --one-file-system "$dir"
    mkdir -p "$dir"
    ROOT_DIR=$dir
    zstd -dc "$tar" | as_root tar -C "$dir" --numeric-owner -xf -
    as_root cp -L /etc/resolv.conf "$dir/etc/resolv.conf"
    # This machine's CA bundle as the root's (with whatever certificates were
    # added here): copied, as update-ca-certificates in an arm64 root takes
    # minutes under qemu.
    as_root mkdir -p "$dir/etc/ssl/certs"
    as_root rm -f "$dir/etc/ssl/certs/ca-certificates.crt"
    as_root cp -L /etc/ssl/certs/ca-certificates.crt "$dir/etc/ssl/certs/ca-certificates.crt"
    local m
    for m in proc sys dev; do
        as_root mount --bind "/$m" "$dir/$m"
        ROOT_MOUNTS+=("$dir/$m")
    done
    if [ -d /dev/pts ]; then
        as_root mount --bind /dev/pts "$dir/dev/pts"
        ROOT_MOUNTS+=("$dir/dev/pts")
    fi
}

# Binds SRC into the root at TARGET (read-only with "ro").
bind_into_root() {
    local src=$1 target=$ROOT_DIR$2 mode=${3:-rw}
    as_root mkdir -p "$target"
    as_root mount --bind "$src" "$target"
    ROOT_MOUNTS+=("$target")
    if [ "$mode" = ro ]; then as_root mount -o remount,bind,ro "$target"; fi
}

# Whether anything is mounted at or below DIR.
mounted_under() {
    awk -v d="${1%/}/" 'index($2 "/", d) == 1 {found = 1} END {exit !found}' /proc/mounts
}

# Unmounts everything at or below DIR, deepest first.
unmount_under() {
    local m
    awk -v d="${1%/}/" 'index($2 "/", d) == 1 {print $2}' /proc/mounts | sort -r | while read -r m; do
        as_root umount "$m" 2>/dev/null || as_root umount -l "$m" || true
    done
}

# Unmounts what enter_root and bind_into_root mounted, then removes the root
# only when nothing is mounted inside it any more.
leave_root() {
    local i
    for ((i = ${#ROOT_MOUNTS[@]} - 1; i >= 0; i--)); do
        as_root umount "${ROOT_MOUNTS[$i]}" 2>/dev/null || as_root umount -l "${ROOT_MOUNTS[$i]}" || true
    done
    ROOT_MOUNTS=()
    if [ -n "$ROOT_DIR" ] && [ -d "$ROOT_DIR" ]; then
        unmount_under "$ROOT_DIR"
        if mounted_under "$ROOT_DIR"; then
            log "something is still mounted under $ROOT_DIR: left in place"
        else
            as_root rm -rf --one-file-system "$ROOT_DIR"
        fi
    fi
    ROOT_DIR=
}

# Runs a command inside the root, as root, in a clean environment; pip and
# Python's ssl module trust the root's CA bundle (with this machine's
# certificates), not the one pip carries.
in_root() {
    local bundle=/etc/ssl/certs/ca-certificates.crt
    as_root chroot "$ROOT_DIR" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_CERT=$bundle SSL_CERT_FILE=$bundle "$@"
}
