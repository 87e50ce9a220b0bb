#!/usr/bin/env bash
# Usage: scripts/cross.sh JOB
#
#   macos         compiles and links the module and the C++ unit tests for
#                 aarch64-macos and x86_64-macos (macOS 11 and later, as the
#                 released wheels), and checks that each file made is a
#                 Mach-O file for its processor
#   wheel TARGET [--portable]
#                 the Linux wheel for an older glibc than this machine's:
#                 TARGET is x86_64-linux-gnu.2.28 or aarch64-linux-gnu.2.28;
#                 auditwheel repairs it into dist/ as manylinux_2_28 (or
#                 older). --portable: built with -DKELVOR_PORTABLE=ON (no
#                 vector code, for measuring the scalar level) and put in
#                 build/wheel-TARGET-portable/dist instead of dist/
#
# Everything is built with Zig's clang, libc headers and libc++ from PyPI's
# ziglang (cmake/zig.cmake) and a static libdeflate built for the target from
# Debian's source (scripts/libdeflate.sh). Needs the .venv of ./run setup
# with ziglang in it: ./run installs it for its jobs macos and wheel-2.28.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
VENV=$ROOT/.venv
# shellcheck source=scripts/common.sh
. "$ROOT/scripts/common.sh"
export KELVOR_ZIG_PYTHON=$VENV/bin/python

took() { log "$(printf '%-40s %4d s' "$1" "$((SECONDS - $2))")"; }

# Whether FILE is a 64-bit Mach-O file of KIND (execute, dylib) for ARCH.
check_macho() { # FILE ARCH KIND
    "$VENV/bin/python" - "$@" <<'PY'
import struct, sys
path, arch, kind = sys.argv[1:]
cpu = {"aarch64": 0x0100000C, "x86_64": 0x01000007}[arch]
filetype = {"execute": 2, "dylib": 6}[kind]
with open(path, "rb") as f:
    magic, cputype, _subtype, ftype = struct.unpack("<IiiI", f.read(16))
if (magic, cputype, ftype) != (0xFEEDFACF, cpu, filetype):
    raise SystemExit(f"{path}: not a Mach-O {kind} for {arch} "
                     f"(magic {magic:#x}, cputype {cputype:#x}, filetype {ftype})")
print(f"    {path.rsplit('/', 1)[-1]}: Mach-O 64-bit {kind}, {arch}")
PY
}

# NumPy's headers as its macOS wheel for ARCH has them (its _numpyconfig.h
# describes macOS, not this machine), from the same NumPy release as .venv's;
# prints their folder.
numpy_headers() { # ARCH
    local plat version dir
    case "$1" in aarch64) plat=macosx_11_0_arm64 ;; *) plat=macosx_11_0_x86_64 ;; esac
    version=$("$VENV/bin/python" -c 'import numpy; print(numpy.__version__)')
    dir=${KELVOR_CACHE:-${HOME:-/root}/.cache/kelvor}/numpy-headers/$version-$plat
    if [ ! -f "$dir/.done" ]; then
        log "downloading NumPy $version's wheel for $plat for its headers (seconds)"
        rm -rf "$dir" && mkdir -p "$dir/wheel"
        "$VENV/bin/python" -m pip download -q --no-deps --only-binary=:all: --platform "$plat" \
            --python-version 3.13 --implementation cp -d "$dir/wheel" "numpy==$version" >&2
        "$VENV/bin/python" - "$dir" <<'PY'
import pathlib, sys, zipfile
out = pathlib.Path(sys.argv[1])
(wheel,) = (out / "wheel").glob("numpy-*.whl")
with zipfile.ZipFile(wheel) as z:
    members = [n for n in z.namelist() if n.startswith("numpy/_core/include/")]
    z.extractall(out, members)
PY
        rm -rf "$dir/wheel"
        touch "$dir/.done"
    fi
    echo "$dir/numpy/_core/include"
}

macos() {
    local target arch dir prefix start include numpy
    include=$("$VENV/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
    for target in aarch64-macos.11.0 x86_64-macos.11.0; do
        arch=${target%%-*}
        dir=$ROOT/build/$target
        start=$SECONDS
        prefix=$(scripts/libdeflate.sh "$target")
        numpy=$(numpy_headers "$arch")
        log "compiling and linking the module and the C++ tests for $target (a minute; more when Zig first builds libc++ for it)"
        # The module links with -undefined dynamic_lookup (FindPython's
        # Python_add_library on Apple): the interpreter that loads it
        # provides Python's symbols. Python's headers are this machine's;
        # the limited API the module uses is the same on every system.
        # NumPy's are those of its macOS wheel.
        "$VENV/bin/cmake" -S . -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
            -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/zig.cmake" -DKELVOR_ZIG_TARGET="$target" \
            -DCMAKE_BUILD_TYPE=Release -DKELVOR_CPP_TESTS=ON -DCMAKE_PREFIX_PATH="$prefix" \
            -DPython_EXECUTABLE="$VENV/bin/python" -DPython_INCLUDE_DIR="$include" \
            -DKELVOR_NUMPY_INCLUDE="$numpy" >"$dir.log" 2>&1 &&
        "$VENV/bin/cmake" --build "$dir" -j2 >>"$dir.log" 2>&1 || {
            tail -n 40 "$dir.log" >&2; log "the build for $target failed: $dir.log"; return 1; }
        local f n=0
        for f in "$dir"/kelvor_native*.so; do check_macho "$f" "$arch" dylib; n=$((n + 1)); done
        for f in "$dir"/tests/cpp/test_*; do check_macho "$f" "$arch" execute; n=$((n + 1)); done
        [ "$n" -ge 2 ] || { log "the build for $target made no module or no tests"; return 1; }
        took "$target: module and C++ tests" "$start"
    done
}

wheel() { # TARGET [--portable]
    local target=${1:-} arch start prefix raw out name=$1 defines=()
    case "$target" in
        x86_64-linux-gnu.2.*|aarch64-linux-gnu.2.*) ;;
        *) log "wheel: TARGET is x86_64-linux-gnu.2.28 or aarch64-linux-gnu.2.28"; return 2 ;;
    esac
    arch=${target%%-*}
    out=$ROOT/dist
    case "${2:-}" in
        "") ;;
        --portable)
            name=$target-portable
            out=$ROOT/build/wheel-$name/dist
            defines+=(-Ccmake.define.KELVOR_PORTABLE=ON) ;;
        *) log "wheel: unknown option $2"; return 2 ;;
    esac
    start=$SECONDS
    prefix=$(scripts/libdeflate.sh "$target")
    raw=$ROOT/build/wheel-$name
    rm -rf "$raw" "build/zig-$name"
    log "building the wheel for $name with Zig (a minute or two; more when Zig first builds libc++ for it)"
    # _PYTHON_HOST_PLATFORM gives the wheel its processor's platform tag when
    # that is not this machine's.
    _PYTHON_HOST_PLATFORM=linux-$arch "$VENV/bin/python" -m pip wheel -q --no-build-isolation --no-deps \
        -w "$raw" -Cbuild-dir="build/zig-$name" \
        -Ccmake.define.CMAKE_TOOLCHAIN_FILE="$ROOT/cmake/zig.cmake" \
        -Ccmake.define.KELVOR_ZIG_TARGET="$target" \
        -Ccmake.define.KELVOR_ZIG_PYTHON="$KELVOR_ZIG_PYTHON" \
        -Ccmake.define.CMAKE_PREFIX_PATH="$prefix" "${defines[@]}" . >&2
    took "$name: wheel" "$start"
    log "repairing it with auditwheel into ${out#"$ROOT"/}/ (the oldest manylinux policy it satisfies)"
    mkdir -p "$out"
    rm -f "$out"/kelvor_native-*manylinux*"$arch".whl
    # --plat: fail unless the wheel satisfies manylinux_2_28; auditwheel adds
    # the tag of any older policy it satisfies as well. auditwheel offers
    # only this machine's processor's policies by name; for another's it
    # takes the oldest the wheel satisfies (auto), checked below.
    local plat=manylinux_2_28_$arch
    [ "$arch" = "$(uname -m)" ] || plat=auto
    PATH=$VENV/bin:$PATH "$VENV/bin/auditwheel" repair --plat "$plat" \
        -w "$out" "$raw"/kelvor_native-*.whl >&2
    local whl
    whl=$(ls "$out"/kelvor_native-*manylinux*"$arch".whl)
    "$VENV/bin/python" - "$whl" <<'PY'
import re, sys
name = sys.argv[1].rsplit("/", 1)[-1]
legacy = {"manylinux1": (2, 5), "manylinux2010": (2, 12), "manylinux2014": (2, 17)}
glibc = [legacy[t] if t in legacy else (int(t.split("_")[1]), int(t.split("_")[2]))
         for t in re.findall(r"(manylinux1|manylinux2010|manylinux2014|manylinux_\d+_\d+)_", name)]
if not glibc or min(glibc) > (2, 28):
    raise SystemExit(f"{name}: not a manylinux_2_28 (or older) wheel")
PY
    echo "$whl"
}

case "${1:-}" in
    macos) macos ;;
    wheel) shift; wheel "$@" ;;
    *) sed -n '2,18s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
esac
