#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# and fuzzes each of them for the given number of seconds, all at once.
#
#   fuzz/run.sh [seconds] [target...]     default: 60 seconds, every target
#
# Targets: dds, png (reader, plus a write/read round trip of what it decodes),
# png_write (encoder on fuzzer-chosen shapes, read back), warp (fuzzer-chosen
# shapes, pixels and UV values; one thread against the worker pool and the
# vector kernels against the scalar one); every target also holds each
# instruction-set level the machine has to the scalar level. The starting
# corpus is made afresh by fuzz/make_seeds.py, plus the files made by other
# tools in ../shared/testdata and ../shared/corpus when those folders exist.
# Before fuzzing, every input kept in fuzz/regressions/ is replayed. The
# growing corpus lives in
# fuzz/corpus-work/<target> (not committed); crashes are written to
# build/fuzz/artifacts/<target>/ and make the script fail. Set FUZZ_JOBS to run
# several fuzzing processes per target (they share the corpus).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECONDS_EACH=${1:-60}
shift || true
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=(dds png png_write warp)
JOBS=${FUZZ_JOBS:-1}
BUILD=$ROOT/build/fuzz

# shellcheck source=../scripts/common.sh
. "$ROOT/scripts/common.sh"

# A program that needs libFuzzer and both sanitizer runtimes.
fuzzer_links() {
    local dir
    dir=$(mktemp -d)
    printf '%s\n' '#include <cstdint>' '#include <cstddef>' \
        'extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }' \
        >"$dir/probe.cpp"
    clang++ -fsanitize=fuzzer,address,undefined "$dir/probe.cpp" -o "$dir/probe" >/dev/null 2>&1
    local ok=$?
    rm -rf "$dir"
    return $ok
}

setup() {
    local need=()
    command -v clang++ >/dev/null || need+=(clang)
    [ -f /usr/include/libdeflate.h ] || need+=(libdeflate-dev)
    command -v cmake >/dev/null || [ -x "$ROOT/.venv/bin/cmake" ] || need+=(cmake)
    command -v ninja >/dev/null || [ -x "$ROOT/.venv/bin/ninja" ] || need+=(ninja-build)
    if [ ${#need[@]} -gt 0 ]; then
        log "installing Debian packages: ${need[*]} (a minute or two)"
        apt_install "${need[@]}"
    fi
    if ! fuzzer_links; then
        # Debian ships libFuzzer and the sanitizer runtimes of clang N in libclang-rt-N-dev.
        local major
        major=$(clang++ -dumpversion | cut -d. -f1)
        log "installing Debian package libclang-rt-$major-dev (under a minute)"
        apt_install "libclang-rt-$major-dev"
        fuzzer_links || { log "clang++ cannot link -fsanitize=fuzzer,address,undefined"; exit 1; }
    fi
}

build() {
    local cmake=cmake generator=()
    [ -x "$ROOT/.venv/bin/cmake" ] && cmake=$ROOT/.venv/bin/cmake
    if [ -x "$ROOT/.venv/bin/ninja" ]; then
        generator=(-G Ninja -DCMAKE_MAKE_PROGRAM="$ROOT/.venv/bin/ninja")
    elif command -v ninja >/dev/null; then
        generator=(-G Ninja)
    fi
    [ -f "$BUILD/CMakeCache.txt" ] && generator=()
    "$cmake" -S fuzz -B "$BUILD" "${generator[@]}" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
    "$cmake" --build "$BUILD" -- -j"$(nproc)" >/dev/null
}

corpus_kind() { case $1 in dds) echo dds ;; *) echo png ;; esac; }

# Starting corpus: the crafted seeds in $BUILD/seeds/<kind>, and links to the
# files of that kind beside the project in $BUILD/seeds/shared-<kind> (read
# in place, never copied into the repository).
make_seeds() {
    local py=python3
    [ -x "$ROOT/.venv/bin/python" ] && py=$ROOT/.venv/bin/python
    rm -rf "$BUILD/seeds"
    "$py" "$ROOT/fuzz/make_seeds.py" "$BUILD/seeds"
    local shared=$ROOT/../shared kind root f pattern=()
    for kind in dds png; do
        mkdir -p "$BUILD/seeds/shared-$kind"
        pattern=(-iname "*.$kind")
        [ "$kind" = png ] && pattern=(\( -iname '*.png' -o -iname '*.apng' \))
        for root in testdata corpus; do
            [ -d "$shared/$root" ] || continue
            while IFS= read -r -d '' f; do
                ln -sf "$f" "$BUILD/seeds/shared-$kind/${root}_$(basename "$(dirname "$f")")_$(basename "$f")"
            done < <(find "$shared/$root" -type f "${pattern[@]}" -print0)
        done
    done
    log "starting corpus: $(ls "$BUILD/seeds/dds" | wc -l) + $(ls "$BUILD/seeds/shared-dds" | wc -l) DDS, $(ls "$BUILD/seeds/png" | wc -l) + $(ls "$BUILD/seeds/shared-png" | wc -l) PNG files (crafted + from ../shared)"
}

# Every kept crash input must now pass.
replay() {
    local t=$1 kind files
    kind=$(corpus_kind "$t")
    case $t in dds | png) ;; *) return 0 ;; esac
    files=("$ROOT/fuzz/regressions/$kind"/*)
    [ -e "${files[0]}" ] || return 0
    "$BUILD/fuzz_$t" "${files[@]}" >"$BUILD/logs/$t.replay.log" 2>&1 || {
        log "fuzz_$t fails on a kept regression input: see $BUILD/logs/$t.replay.log"; return 1; }
}

fuzz() {
    local t=$1 kind max_len
    kind=$(corpus_kind "$t")
    case $t in dds) max_len=8192 ;; png) max_len=16384 ;; *) max_len=4096 ;; esac
    local work=$ROOT/fuzz/corpus-work/$t art=$BUILD/artifacts/$t
    mkdir -p "$work" "$art"
    local seeds=()
    local dict=()
    case $t in
        dds | png) seeds=("$BUILD/seeds/$kind" "$BUILD/seeds/shared-$kind") dict=(-dict="$ROOT/fuzz/$kind.dict") ;;
    esac
    # Allocations beyond 2 GiB fail (the cores must report that, not crash);
    # a decode that takes over 10 s counts as a hang.
    local parallel=()
    [ "$JOBS" -gt 1 ] && parallel=(-jobs="$JOBS" -workers="$JOBS")
    # Worker logs (fuzz-<n>.log) land in the current directory.
    mkdir -p "$BUILD/logs/$t" && cd "$BUILD/logs/$t" && rm -f fuzz-*.log
    ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=2048:detect_leaks=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$BUILD/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=3072 \
        -malloc_limit_mb=3072 -max_len="$max_len" -use_value_profile=1 "${parallel[@]}" \
        -artifact_prefix="$art/" -print_final_stats=1 "${dict[@]}" "$work" "${seeds[@]}" \
        >"$BUILD/logs/$t.log" 2>&1
}

# Replays the corpus twice, with freshly allocated memory filled with 0x00 and
# then 0xff: an output byte the code never wrote shows up as a difference.
uninitialised_check() {
    local t=$1 kind inputs=() fill
    kind=$(corpus_kind "$t")
    # The crafted seeds, the kept regressions and the test data made by other
    # tools (small files); the large real-world corpus only through what the
    # fuzzer kept of it.
    case $t in
        dds | png)
            inputs+=("$BUILD/seeds/$kind"/* "$ROOT/fuzz/regressions/$kind"/*)
            for f in "$BUILD/seeds/shared-$kind"/testdata*; do inputs+=("$f"); done ;;
    esac
    inputs+=("$ROOT/fuzz/corpus-work/$t"/*)
    local files=()
    for f in "${inputs[@]}"; do [ -f "$f" ] && files+=("$f"); done
    [ ${#files[@]} -gt 0 ] || return 0
    for fill in 0 255; do
        rm -f "$BUILD/logs/$t.digest.$fill"
        KELVOR_FUZZ_DIGEST=$BUILD/logs/$t.digest.$fill \
        ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=2048:malloc_fill_byte=$fill:max_malloc_fill_size=2147483647 \
            "$BUILD/fuzz_$t" "${files[@]}" >"$BUILD/logs/$t.fill$fill.log" 2>&1 || {
            log "fuzz_$t: replay with fill byte $fill failed, see build/fuzz/logs/$t.fill$fill.log"; return 1; }
    done
    # libFuzzer may run a file more than once: compare the sorted, distinct lines.
    if cmp -s <(sort -u "$BUILD/logs/$t.digest.0") <(sort -u "$BUILD/logs/$t.digest.255"); then
        log "fuzz_$t: ${#files[@]} inputs give the same output whatever fresh memory holds"
        return 0
    fi
    log "fuzz_$t: output depends on uninitialised memory for these inputs:"
    for f in "${files[@]}"; do
        local a b
        a=$(KELVOR_FUZZ_DIGEST=/dev/stdout ASAN_OPTIONS=malloc_fill_byte=0:max_malloc_fill_size=2147483647:allocator_may_return_null=1 "$BUILD/fuzz_$t" "$f" 2>/dev/null)
        b=$(KELVOR_FUZZ_DIGEST=/dev/stdout ASAN_OPTIONS=malloc_fill_byte=255:max_malloc_fill_size=2147483647:allocator_may_return_null=1 "$BUILD/fuzz_$t" "$f" 2>/dev/null)
        [ "$(sort -u <<<"$a")" = "$(sort -u <<<"$b")" ] || echo "  $f" >&2
    done
    return 1
}

setup
log "building the fuzz targets in $BUILD"
build
mkdir -p "$BUILD/logs"
make_seeds
status=0
for t in "${TARGETS[@]}"; do
    [ -x "$BUILD/fuzz_$t" ] || { log "no target $t"; exit 2; }
    replay "$t" || status=1
done
log "fuzzing ${TARGETS[*]} for $SECONDS_EACH s each, at the same time"
pids=()
for t in "${TARGETS[@]}"; do fuzz "$t" & pids+=($!); done
for i in "${!TARGETS[@]}"; do
    t=${TARGETS[$i]}
    if wait "${pids[$i]}"; then
        runs=$(cat "$BUILD/logs/$t.log" "$BUILD/logs/$t"/fuzz-*.log 2>/dev/null |
            awk '/stat::number_of_executed_units/ {s += $2} END {print s + 0}' || true)
        log "fuzz_$t: clean, $runs inputs run (log: build/fuzz/logs/$t.log)"
        uninitialised_check "$t" || status=1
    else
        status=1
        log "fuzz_$t: FAILED, see build/fuzz/logs/$t.log; inputs in build/fuzz/artifacts/$t/:"
        ls "$BUILD/artifacts/$t" >&2 || true
        cat "$BUILD/logs/$t.log" "$BUILD/logs/$t"/fuzz-*.log 2>/dev/null | grep -A 30 -m 1 -E \
            '^==[0-9]+==ERROR|runtime error|^fuzz_|deadly signal|out-of-memory|timeout' >&2 || true
    fi
done
exit $status
