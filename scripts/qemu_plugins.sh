#!/usr/bin/env bash
# A qemu-aarch64 (user mode) with TCG plugins, and the plugin that counts
# guest instructions (libinsn.so): neither Debian 12's nor Debian 13's qemu
# packages enable plugins. Built from Debian 13's qemu source package in a
# Debian 13 amd64 root (made once with mmdebstrap, kept in the cache
# folder), then copied with the shared libraries it needs and their loader
# into ${KELVOR_CACHE:-~/.cache/kelvor}/qemu-plugins/, so that it runs on any
# x86-64 Linux:
#
#   DIR/ld.so --library-path DIR/lib DIR/qemu-aarch64 -plugin DIR/libinsn.so ...
#
# Prints DIR. Nothing is built when DIR is complete.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

# shellcheck source=common.sh
. "$ROOT/scripts/common.sh"
# shellcheck source=debian_root.sh
. "$ROOT/scripts/debian_root.sh"

OUT=$CACHE/qemu-plugins
if [ -x "$OUT/qemu-aarch64" ] && [ -f "$OUT/libinsn.so" ] && [ -x "$OUT/ld.so" ]; then
    echo "$OUT"; exit 0
fi

# apt: the build fetches qemu's source package inside the root.
PACKAGES=apt,gcc,g++,make,ninja-build,meson,python3,python3-venv,pkg-config,libglib2.0-dev,flex,bison,dpkg-dev,xz-utils,ca-certificates,file
tar=$(root_tarball amd64 "$PACKAGES")
trap leave_root EXIT
enter_root "$tar" "$ROOT/build/qemu-root"
log "fetching Debian 13's qemu source package and building qemu-aarch64 with plugins in the root"
log "(3 to 5 minutes: a 130 MB download, then about 1.5 minutes of building)"
start=$SECONDS
in_root nice bash -euo pipefail -c '
    echo "deb-src http://deb.debian.org/debian trixie main" >/etc/apt/sources.list.d/qemu-src.list
    apt-get update -qq
    mkdir -p /build && cd /build
    apt-get source -qq qemu >/build/source.log 2>&1 || { tail -n 20 /build/source.log >&2; exit 1; }
    cd "$(find /build -maxdepth 1 -type d -name "qemu-*" | head -n 1)"
    mkdir -p b && cd b
    ../configure --target-list=aarch64-linux-user --enable-plugins --disable-system --disable-tools \
        --disable-docs --disable-install-blobs >/build/configure.log 2>&1 ||
        { tail -n 30 /build/configure.log >&2; exit 1; }
    ninja -j2 qemu-aarch64 tests/tcg/plugins/libinsn.so >/build/ninja.log 2>&1 ||
        { tail -n 30 /build/ninja.log >&2; exit 1; }
    out=/build/out
    rm -rf "$out" && mkdir -p "$out/lib"
    cp qemu-aarch64 tests/tcg/plugins/libinsn.so "$out/"
    ./qemu-aarch64 --version | head -n 1 >"$out/VERSION"
    # The libraries both need, and the loader that goes with them.
    for f in qemu-aarch64 tests/tcg/plugins/libinsn.so; do
        ldd "$f" | awk "/=> \\// {print \$3}"
    done | sort -u | while read -r lib; do cp -L "$lib" "$out/lib/"; done
    cp -L /lib64/ld-linux-x86-64.so.2 "$out/ld.so"
'
rm -rf "$OUT.part"
cp -r "$ROOT_DIR/build/out" "$OUT.part"
rm -rf "$OUT"
mv "$OUT.part" "$OUT"
log "built $(cat "$OUT/VERSION") with plugins in $((SECONDS - start)) s: $OUT"
echo "$OUT"
