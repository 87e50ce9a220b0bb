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
#   --suite  in a Debian 13 arm64 root: the wheel built from a clean copy of
#            HEAD, repaired by auditwheel into a manylinux wheel
#            (build/arm64/dist/), installed into a fresh venv and run through
#            the whole pytest suite with ../shared beside the copy
#   --quick  --cpp and --fuzz (what CI runs)
#   --count [ARGS]  guest instructions per call of the benchmark cases, ours
#            and the peers' (bench/count_instructions.py; ARGS go to it), for
#            the builds in $COUNT_BUILDS (default "portable default": the
#            scalar level, and the default build's highest level)
#
# No option: --cpp, --fuzz and --suite. The Debian packages it needs are
# installed on first use; the Debian roots are made once with debootstrap and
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

# What the arm64 root holds beyond debootstrap's minimal base: a compiler,
# libdeflate and Python to build and test the module with.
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
    local need=()
    command -v debootstrap >/dev/null || need+=(debootstrap)
    [ -f /usr/share/keyrings/debian-archive-keyring.gpg ] || need+=(debian-archive-keyring)
    if [ ${#need[@]} -gt 0 ]; then
        log "installing Debian packages: ${need[*]} (under a minute)"
        apt_install "${need[@]}"
    fi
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

suite() {
    local start=$SECONDS
    arm64_root suite
    log "in the arm64 root, under qemu: the test packages into /opt/venv (2 to 5 minutes; less with"
    log "pip's cache), the wheel (about 6 minutes: the compiler runs emulated), auditwheel, then the"
    log "pytest suite against the installed wheel (about 8 minutes)"
    local out=$BUILD/dist
    rm -rf "$out"
    mkdir -p "$out"
    bind_into_root "$out" /dist
    in_root bash -euo pipefail -c '
        say() { printf "==> [arm64] %s\n" "$*" >&2; }
        t0=$SECONDS
        cd /src/kelvor_native
        python3 -m venv /opt/venv
        /opt/venv/bin/pip install -q -r requirements-dev.txt
        say "test packages installed in $((SECONDS - t0)) s"; t0=$SECONDS
        /opt/venv/bin/pip wheel -q --no-deps -w /tmp/raw .
        say "wheel built in $((SECONDS - t0)) s: $(ls /tmp/raw)"; t0=$SECONDS
        PATH=/opt/venv/bin:$PATH auditwheel repair -w /dist /tmp/raw/kelvor_native-*.whl >/tmp/auditwheel.log 2>&1 ||
            { cat /tmp/auditwheel.log >&2; exit 1; }
        say "auditwheel: $(ls /dist)"
        /opt/venv/bin/pip install -q --no-deps /dist/kelvor_native-*manylinux*.whl
        /opt/venv/bin/python -c "import kelvor_native, sys; assert kelvor_native.__file__.startswith(sys.prefix)"
        say "pytest suite, run from the clean copy against the installed wheel"
        /opt/venv/bin/python -m pytest -q -p no:cacheprovider
        say "pytest suite: $((SECONDS - t0)) s"
    '
    log "manylinux aarch64 wheel: $(ls "$out"/*.whl)"
    log "arm64 suite and wheel: $((SECONDS - start)) s"
}

# The peers' versions the instruction counts in README.md were made with.
PEER_WHEELS=(pillow==13.0.0 imagecodecs==2026.11.11 opencv-python-headless==5.1.0.95)

count() {
    local qemu start=$SECONDS
    qemu=$(scripts/qemu_plugins.sh)
    arm64_root count
    local builds=${COUNT_BUILDS:-portable default} ours=() b
    log "in the arm64 root, under qemu: NumPy and the peers' aarch64 wheels (${PEER_WHEELS[*]}),"
    log "then the module's builds ($builds; portable: -DKELVOR_PORTABLE=ON, the scalar level)"
    log "(3 to 5 minutes each: the compiler runs emulated)"
    in_root bash -euo pipefail -c '
        t0=$SECONDS
        builds=$1
        shift
        python3 -m venv /opt/venv
        /opt/venv/bin/pip install -q numpy "$@"
        cd /src/kelvor_native
        for build in $builds; do
            flag=OFF; [ $build = portable ] && flag=ON
            cmake -S . -B /build/$build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVOR_PORTABLE=$flag \
                -DPython_EXECUTABLE=/opt/venv/bin/python >/dev/null
            nice cmake --build /build/$build -j2 >/dev/null
        done
        printf "==> [arm64] peers and builds ready in %d s\n" $((SECONDS - t0)) >&2
    ' bash "$builds" "${PEER_WHEELS[@]}"
    for b in $builds; do
        case $b in portable) ours+=(--ours scalar=/build/portable) ;; *) ours+=(--ours "$b=/build/$b") ;; esac
    done
    log "counting guest instructions, each case twice per library (10 to 20 minutes)"
    python_for_scripts bench/count_instructions.py host --root "$ROOT_DIR" --qemu "$qemu" "${ours[@]}" "$@"
    log "instruction counts: $((SECONDS - start)) s"
}

steps=()
count_args=()
while [ $# -gt 0 ]; do
    case $1 in
        --cpp | --fuzz | --suite) steps+=("${1#--}") ;;
        --quick) steps+=(cpp fuzz) ;;
        --count) steps+=(count); shift; count_args=("$@"); break ;;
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
        suite) suite ;;
        count) count "${count_args[@]}" ;;
    esac
done
log "./run arm64 (${steps[*]}): passed in $((SECONDS - start)) s"
