#!/usr/bin/env bash
# The module on 64-bit ARM, from an x86-64 Debian 12 or 13 machine, under
# qemu-user:
#
#   --cpp    the C++ unit tests, cross-built with cmake/aarch64-linux-gnu.cmake
#            and run by ctest through qemu (each test runs every
#            instruction-set level of the AArch64 ladder)
#   --fuzz   the fuzz targets, cross-built with a replay main instead of
#            libFuzzer, over the kept regressions, the crafted seeds and
#            ../shared/testdata
#   --suite [ARGS]  the aarch64 wheel for glibc 2.28 and later, cross-built here
#            with Zig (cmake/zig.cmake) and repaired by auditwheel into
#            dist/kelvor_native-*-manylinux_2_28_aarch64.whl (or an older
#            tag), then in a Debian 13 arm64 root: installed into a fresh
#            venv and run through the whole pytest suite, from a clean copy
#            of HEAD with ../shared beside it (ARGS go to pytest, e.g. a
#            test file or -k EXPR)
#   --quick  --cpp and --fuzz (what CI runs)
#   --count [ARGS]  guest instructions per call of the benchmark cases, ours
#            and the peers' (bench/count_instructions.py; ARGS go to it), for
#            the builds in $COUNT_BUILDS (default "portable default": the
#            same wheel without vector code, the scalar level, and the wheel
#            of --suite, whose highest level is NEON)
#   --count-kernels  guest instructions per output byte or pixel of each
#            kernel family alone (bench/count_kernels.cpp, built with Zig's
#            clang as the wheel is), at the scalar level and at NEON, as a
#            Markdown table; seconds per case
#
# No option: --cpp, --fuzz and --suite. The Debian packages it needs are
# installed on first use; the Debian roots are made once with mmdebstrap and
# kept as tarballs in ${KELVOR_CACHE:-~/.cache/kelvor}. Called by
# `./run arm64`, which has made .venv (cmake, ninja) before.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
VENV=$ROOT/.venv
BUILD=$ROOT/build/arm64

# shellcheck source=common.sh
. "$ROOT/scripts/common.sh"
# shellcheck source=debian_root.sh
. "$ROOT/scripts/debian_root.sh"

# What the arm64 root holds beyond Debian's essential packages: Python to
# test the wheel with, and a compiler, libdeflate and CMake for building the
# module there by hand (or a Python package that has no aarch64 wheel).
ARM64_ROOT_PACKAGES=python3,python3-dev,python3-venv,g++,make,libdeflate-dev,ca-certificates,cmake,ninja-build

CROSS=/usr/aarch64-linux-gnu

cross_packages() {
    local need=()
    qemu_aarch64 >/dev/null || need+=(qemu-user-static)
    command -v aarch64-linux-gnu-g++ >/dev/null || need+=(g++-aarch64-linux-gnu)
    command -v file >/dev/null || need+=(file)
    command -v zstd >/dev/null || need+=(zstd)
    if [ ${#need[@]} -gt 0 ]; then
        log "installing Debian packages: ${need[*]} (one to three minutes)"
        apt_install "${need[@]}"
    fi
    if [ ! -f /usr/lib/aarch64-linux-gnu/libdeflate.a ]; then
        if ! dpkg --print-foreign-architectures | grep -qx arm64; then
            log "adding arm64 as a foreign architecture to dpkg, for libdeflate-dev:arm64"
            as_root dpkg --add-architecture arm64
            APT_UPDATED=0
        fi
        log "installing Debian package libdeflate-dev:arm64 (under a minute)"
        apt_install libdeflate-dev:arm64
    fi
}

root_packages() {
    binfmt_ready
}

# Runs an AArch64 program of the cross build: the cross toolchain's libraries
# ahead of /etc/ld.so.cache (see cmake/aarch64-linux-gnu.cmake).
qemu_run() {
    "$(qemu_aarch64)" -L "$CROSS" -E LD_LIBRARY_PATH="$CROSS/lib" "$@"
}

cmake_cross() {
    local src=$1 dir=$2
    shift 2
    "$VENV/bin/cmake" -S "$src" -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
        -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/aarch64-linux-gnu.cmake" "$@" >/dev/null
    nice "$VENV/bin/cmake" --build "$dir" -j2 >/dev/null
}

cpp_tests() {
    local dir=$BUILD/cpptests start=$SECONDS
    log "cross-building the C++ unit tests for AArch64 (about a minute the first time, seconds after)"
    cmake_cross . "$dir" -DKELVOR_CPP_TESTS=ON -DKELVOR_PYTHON_MODULE=OFF -DCMAKE_BUILD_TYPE=Release
    log "running them under qemu-user (about 20 s)"
    (cd "$dir" && "$VENV/bin/ctest" --output-on-failure -j2)
    # ctest shows no output of skipped tests: their reasons, from its log.
    awk '/^[0-9]+\/[0-9]+ Testing: / {name = $3} /^skipped: / {print "    " name ": " $0}' \
        "$dir/Testing/Temporary/LastTest.log" >&2
    log "C++ tests on AArch64: $((SECONDS - start)) s"
}

# Every kept regression input, the crafted seeds of both kinds and the files
# of ../shared/testdata go through every target (the PNG and warp targets
# read any bytes), plus whatever fuzz/run.sh's fuzzing kept here.
fuzz_replay() {
    local dir=$BUILD/fuzz-replay start=$SECONDS
    log "cross-building the fuzz targets with a replay main and UBSan (about a minute the first time)"
    cmake_cross fuzz/replay "$dir"
    rm -rf "$dir/seeds"
    python_for_scripts fuzz/make_seeds.py "$dir/seeds"
    local common=() f t kind
    for f in "$ROOT"/fuzz/regressions/*/* "$dir"/seeds/*/*; do [ -f "$f" ] && common+=("$f"); done
    if [ -d "$ROOT/../shared/testdata" ]; then
        while IFS= read -r -d '' f; do common+=("$f"); done < <(find "$ROOT/../shared/testdata" -type f \
            \( -iname '*.png' -o -iname '*.apng' -o -iname '*.dds' \) -print0 | sort -z)
    fi
    log "replaying ${#common[@]} files through each fuzz target under qemu-user (about a minute)"
    local status=0
    for t in dds png png_write warp; do
        local files=("${common[@]}")
        for f in "$ROOT/fuzz/corpus-work/$t"/*; do [ -f "$f" ] && files+=("$f"); done
        if qemu_run "$dir/replay_$t" "${files[@]}" >"$dir/$t.log" 2>&1; then
            log "fuzz_$t on AArch64: $(tail -n 1 "$dir/$t.log")"
        else
            status=1
            log "fuzz_$t on AArch64 FAILED (log: $dir/$t.log):"
            tail -n 20 "$dir/$t.log" >&2
        fi
    done
    log "fuzz replay on AArch64: $((SECONDS - start)) s"
    return $status
}

python_for_scripts() {
    if [ -x "$VENV/bin/python" ]; then "$VENV/bin/python" "$@"; else python3 "$@"; fi
}

# An arm64 root unpacked afresh into build/arm64/root-NAME, with a clean copy of
# HEAD in /src/kelvor_native and ../shared bound read-only at /src/shared.
# pip's cache lives in the cache folder, so later runs download and build
# less.
arm64_root() {
    local name=$1 tar
    root_packages
    tar=$(root_tarball arm64 "$ARM64_ROOT_PACKAGES")
    trap leave_root EXIT
    log "unpacking the arm64 root into $BUILD/root-$name (under a minute)"
    enter_root "$tar" "$BUILD/root-$name"
    qemu_into_root "$ROOT_DIR"
    as_root mkdir -p "$ROOT_DIR/src/kelvor_native"
    if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
        log "note: uncommitted changes are not in the copy (it is HEAD, $(git rev-parse --short HEAD))"
    fi
    git archive HEAD | as_root tar -x -C "$ROOT_DIR/src/kelvor_native"
    if [ -d "$ROOT/../shared" ]; then
        bind_into_root "$(cd "$ROOT/../shared" && pwd)" /src/shared ro
    fi
    mkdir -p "$CACHE/pip-arm64"
    bind_into_root "$CACHE/pip-arm64" /root/.cache/pip
}

# The aarch64 wheel for glibc 2.28 and later, cross-built here with Zig and
# repaired by auditwheel (scripts/cross.sh; ./run wheel-2.28 aarch64), or
# with --portable the same build without vector code. Prints its path. A
# wheel built from the same sources (the files that go into it, committed
# or not) is taken again: --suite and --count share the default one.
cross_wheel() { # [--portable]
    local stamp=$BUILD/wheel${1:-}.source digest whl
    digest=$(wheel_sources)
    if [ -f "$stamp" ] && [ "$(sed -n 1p "$stamp")" = "$digest" ] &&
        whl=$(sed -n 2p "$stamp") && [ -f "$whl" ]; then
        log "the wheel built from these sources: $whl"
        echo "$whl"; return 0
    fi
    zig_ready
    whl=$(scripts/cross.sh wheel aarch64-linux-gnu.2.28 "$@" | tail -n 1)
    mkdir -p "$BUILD"
    printf '%s\n%s\n' "$digest" "$whl" >"$stamp"
    echo "$whl"
}

# A digest of what the wheel is built from: the tracked files of the build
# as they are in the working tree.
wheel_sources() {
    git ls-files -z -- src cmake CMakeLists.txt pyproject.toml scripts/cross.sh scripts/libdeflate.sh | sort -z |
        xargs -0 sha256sum | sha256sum | cut -c1-16
}

# Zig from PyPI in .venv, the version ./run pins.
zig_ready() {
    if ! "$VENV/bin/python" -c 'import ziglang' >/dev/null 2>&1; then
        log "installing Zig from PyPI (${KELVOR_ZIGLANG:-ziglang}, about 50 MB) into $VENV"
        "$VENV/bin/python" -m pip install -q "${KELVOR_ZIGLANG:-ziglang}"
    fi
}

# Shell code for in_root: a fresh venv in /opt/venv with pip, installed, as
# every package after it, without compiling its modules to bytecode (under
# qemu, compiling every module of NumPy, OpenCV, mypy, ... is most of the
# installing time; a module is compiled when it is first imported instead).
ROOT_VENV='
    python3 -m venv --without-pip /opt/venv
    pip_wheel=$(ls /usr/share/python-wheels/pip-*.whl | head -n 1)
    /opt/venv/bin/python "$pip_wheel/pip" install -q --no-compile --no-index "$pip_wheel"
'

suite() {
    local start=$SECONDS t whl
    t=$SECONDS
    log "the manylinux aarch64 wheel, cross-built here with Zig (a minute or two; 5 to 10 the first time)"
    whl=$(cross_wheel)
    log "wheel: $(basename "$whl") in $((SECONDS - t)) s"
    arm64_root suite
    bind_into_root "$(dirname "$whl")" /dist ro
    log "in the arm64 root, under qemu: the test packages into a fresh venv (10 to 25 minutes; less with"
    log "pip's cache), the wheel, then the pytest suite against it (30 to 50 minutes)"
    in_root bash -euo pipefail -c '
        say() { printf "==> [arm64] %s\n" "$*" >&2; }
        t0=$SECONDS
        cd /src/kelvor_native
        '"$ROOT_VENV"'
        /opt/venv/bin/pip install -q --no-compile -r requirements-dev.txt
        say "test packages installed in $((SECONDS - t0)) s"; t0=$SECONDS
        /opt/venv/bin/pip install -q --no-compile --no-deps "/dist/$1"
        /opt/venv/bin/python -c "import kelvor_native, sys; assert kelvor_native.__file__.startswith(sys.prefix)"
        say "pytest suite, run from the clean copy against the installed wheel $1"
        shift
        KELVOR_TEST_TIME_SCALE=10 /opt/venv/bin/python -m pytest -q -p no:cacheprovider "$@"
        say "pytest suite: $((SECONDS - t0)) s"
    ' bash "$(basename "$whl")" "$@"
    log "arm64 suite against $(basename "$whl"): $((SECONDS - start)) s"
}

# The peers' versions the instruction counts in README.md were made with.
PEER_WHEELS=(pillow==13.0.0 imagecodecs==2026.11.11 opencv-python-headless==5.1.0.95)

count() {
    local qemu start=$SECONDS whl b label ours=()
    qemu=$(scripts/qemu_plugins.sh)
    local builds=${COUNT_BUILDS:-portable default}
    # Ours as it ships: the Zig-built manylinux wheel (default: NEON, the
    # highest level of the AArch64 ladder), and the same build without vector
    # code (portable: the scalar level), both cross-built here.
    local wheels=()
    for b in $builds; do
        case $b in
            portable) wheels+=("$(cross_wheel --portable)") ;;
            default) wheels+=("$(cross_wheel)") ;;
            *) log "COUNT_BUILDS: portable and/or default, not $b"; return 2 ;;
        esac
    done
    arm64_root count
    local i=0
    for b in $builds; do
        # A wheel is a zip file: unpacked, its folder goes on PYTHONPATH.
        as_root "$VENV/bin/python" -m zipfile -e "${wheels[$i]}" "$ROOT_DIR/build/$b"
        case $b in portable) label=scalar ;; *) label=NEON ;; esac
        ours+=(--ours "$label=/build/$b")
        i=$((i + 1))
    done
    log "in the arm64 root, under qemu: NumPy and the peers' aarch64 wheels (${PEER_WHEELS[*]}; 5 to 12 minutes)"
    in_root bash -euo pipefail -c '
        t0=$SECONDS
        '"$ROOT_VENV"'
        /opt/venv/bin/pip install -q --no-compile numpy "$@"
        printf "==> [arm64] peers ready in %d s\n" $((SECONDS - t0)) >&2
    ' bash "${PEER_WHEELS[@]}"
    log "counting guest instructions, each case twice per library (10 to 20 minutes)"
    python_for_scripts bench/count_instructions.py host --root "$ROOT_DIR" --qemu "$qemu" "${ours[@]}" "$@"
    log "instruction counts: $((SECONDS - start)) s"
}

# The kernels alone: bench/count_kernels.cpp runs one kernel family at one
# level on a 512x512 image, built for AArch64 with Zig's clang and flags as
# the wheel is (cmake/zig.cmake, glibc 2.28, CMake's Release build) against
# the module's static libraries, and counted under the plugin qemu as
# (count(N runs) - count(0 runs)) / N per output byte (unfiltering, the
# 16-bit strip) or pixel (the rest), at the scalar level and at NEON.
KERNEL_CASES_N=${KERNEL_CASES_N:-4}

# Builds the driver into DIR/count_kernels; the output goes to DIR.log.
count_kernels_driver() { # DIR LIBDEFLATE_PREFIX
    local dir=$1 prefix=$2 cxx
    "$VENV/bin/cmake" -S . -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
        -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/zig.cmake" -DKELVOR_ZIG_TARGET=aarch64-linux-gnu.2.28 \
        -DKELVOR_ZIG_PYTHON="$VENV/bin/python" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
        -DKELVOR_PYTHON_MODULE=OFF >"$dir.log" 2>&1 || return 1
    nice "$VENV/bin/cmake" --build "$dir" -j2 --target kelvor_png kelvor_dds kelvor_warp >>"$dir.log" 2>&1 ||
        return 1
    # The C++ compiler zig.cmake wrote for this build, with the libraries'
    # own flags.
    cxx=$(find "$dir/zig-toolchain" -name c++ -type f | head -n 1)
    [ -n "$cxx" ] || { echo "no c++ wrapper in $dir/zig-toolchain" >>"$dir.log"; return 1; }
    nice "$cxx" -std=c++20 -O3 -DNDEBUG -ffp-contract=off -fno-fast-math -fno-math-errno -I src \
        bench/count_kernels.cpp "$dir/src/png/libkelvor_png.a" "$dir/src/dds/libkelvor_dds.a" \
        "$dir/src/warp/libkelvor_warp.a" "$dir/src/common/libkelvor_common.a" "$prefix/lib/libdeflate.a" \
        -lpthread -o "$dir/count_kernels" >>"$dir.log" 2>&1
}

count_kernels() {
    local qemu start=$SECONDS dir=$BUILD/count-kernels prefix driver
    qemu=$(scripts/qemu_plugins.sh)
    zig_ready
    prefix=$(KELVOR_ZIG_PYTHON=$VENV/bin/python scripts/libdeflate.sh aarch64-linux-gnu.2.28)
    mkdir -p "$BUILD"
    log "building the kernels' counting driver for AArch64 with Zig (a minute the first time, seconds after)"
    count_kernels_driver "$dir" "$prefix" || {
        tail -n 30 "$dir.log" >&2; log "building the driver failed: $dir.log"; return 1; }
    driver=$dir/count_kernels

    local cases levels n=$KERNEL_CASES_N
    mapfile -t cases < <(qemu_run "$driver" list)
    mapfile -t levels < <(qemu_run "$driver" levels)
    if [ "${levels[*]}" != "scalar NEON" ]; then
        log "the driver's ladder is '${levels[*]}', not 'scalar NEON'"; return 1
    fi
    log "counting guest instructions of ${#cases[@]} cases at scalar and NEON, 0 and $n runs each (one to three minutes)"
    local c l zero full units unit table=$dir/table.tsv
    : >"$table"
    for c in "${cases[@]}"; do
        local row=$c
        for l in scalar NEON; do
            read -r zero units unit < <(kernel_insns "$qemu" "$driver" "$c" "$l" 0) &&
            read -r full _ _ < <(kernel_insns "$qemu" "$driver" "$c" "$l" "$n") &&
            [ -n "$zero" ] && [ -n "$full" ] || return 1
            row+=$'\t'$(awk -v z="$zero" -v f="$full" -v n="$n" -v u="$units" 'BEGIN { printf "%.6f", (f - z) / n / u }')
        done
        printf '%s\t%s\n' "$row" "$unit" >>"$table"
    done
    printf '\nGuest instructions per output byte or pixel of the kernels alone on AArch64 (%s, insn plugin),\n' \
        "$(cat "$qemu/VERSION")"
    printf 'built with Zig %s (clang), 512x512 images, (count(%d runs) - count(0)) / %d:\n\n' \
        "$("$VENV/bin/python" -m ziglang version)" "$n" "$n"
    awk -F '\t' '
        BEGIN { print "| case | per | scalar | NEON | NEON/scalar |"; print "|---|---|---:|---:|---:|" }
        { r = $3 / $2; printf "| %s | %s | %.3f | %.3f | %.2f |\n", $1, $4, $2, $3, r
          if (r <= 0.5) half = half " " $1; else over = over " " $1 }
        END { print ""; print "At most half the scalar level'"'"'s instructions:" (half == "" ? " none" : half)
              print "More than half:" (over == "" ? " none" : over) }' "$table"
    log "kernel instruction counts: $((SECONDS - start)) s"
}

# Guest instructions of one run of the driver, all threads, and the size of
# its output: "INSTRUCTIONS UNITS UNIT".
kernel_insns() { # QEMU DRIVER CASE LEVEL N
    local out said
    out=$(mktemp)
    said=$("$1/ld.so" --library-path "$1/lib" "$1/qemu-aarch64" -L "$CROSS" -E LD_LIBRARY_PATH="$CROSS/lib" \
        -plugin "$1/libinsn.so,inline=on" -d plugin -D "$out" "$2" "$3" "$4" "$5") || {
        rm -f "$out"; log "the driver failed: $3 $4 $5"; return 1; }
    local total
    total=$(grep -o 'total insns: [0-9]*' "$out" | tail -n 1 | awk '{print $3}')
    [ -n "$total" ] || total=$(grep -o 'insns: [0-9]*' "$out" | awk '{s += $2} END {print s}')
    rm -f "$out"
    [ -n "$total" ] || { log "no instruction count from qemu for $3 $4 $5"; return 1; }
    # The driver says "CASE LEVEL: UNITS UNITs, checksum ...".
    [[ $said =~ :\ ([0-9]+)\ ([a-z]+)s, ]] || { log "the driver said: $said"; return 1; }
    echo "$total ${BASH_REMATCH[1]} ${BASH_REMATCH[2]}"
}

steps=()
count_args=()
suite_args=()
while [ $# -gt 0 ]; do
    case $1 in
        --cpp | --fuzz) steps+=("${1#--}") ;;
        --suite) steps+=(suite); shift; suite_args=("$@"); break ;;
        --quick) steps+=(cpp fuzz) ;;
        --count) steps+=(count); shift; count_args=("$@"); break ;;
        --count-kernels) steps+=(count_kernels) ;;
        -h | --help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        *) log "unknown option $1 (see ./run arm64 --help)"; exit 2 ;;
    esac
    shift
done
[ ${#steps[@]} -gt 0 ] || steps=(cpp fuzz suite)

# The first step that fails ends the run.
start=$SECONDS
cross_packages
for step in "${steps[@]}"; do
    case $step in
        cpp) cpp_tests ;;
        fuzz) fuzz_replay ;;
        suite) suite "${suite_args[@]}" ;;
        count) count "${count_args[@]}" ;;
        count_kernels) count_kernels ;;
    esac
done
log "./run arm64 (${steps[*]}): passed in $((SECONDS - start)) s"
