#!/usr/bin/env bash
# Builds the module and the C++ unit tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (the compiler CMake picks; KELVOR_SANITIZE=ON) and
# runs ctest and the whole pytest suite against that build.
#
#   fuzz/sanitize.sh [pytest arguments...]
#
# The interpreter itself is not instrumented, so the ASan runtime is preloaded;
# leak detection is off because the interpreter keeps memory until exit (the
# leak tests in tests/test_concurrency.py watch resident memory instead). Any
# sanitizer report aborts the process and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
# shellcheck source=../scripts/common.sh
. "$ROOT/scripts/common.sh"
BUILD=$ROOT/build/sanitize
PY=$ROOT/.venv/bin/python
[ -x "$PY" ] || { log "no .venv: run ./run setup first"; exit 1; }

# GCC's -fsanitize=undefined leaves out float-to-integer overflow; ask for it.
"$ROOT/.venv/bin/cmake" -S . -B "$BUILD" -G Ninja -DPython_EXECUTABLE="$PY" -DKELVOR_SANITIZE=ON \
    -DKELVOR_CPP_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="-fsanitize=float-cast-overflow -fno-sanitize-recover=float-cast-overflow" \
    >/dev/null
if ! "$ROOT/.venv/bin/cmake" --build "$BUILD" >"$BUILD/build.log" 2>&1; then
    grep -E 'error|FAILED' "$BUILD/build.log" | head -20 >&2
    log "sanitizer build failed, see $BUILD/build.log"
    exit 1
fi

COMPILER=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
ASAN_RUNTIME=$("$COMPILER" -print-file-name=libasan.so)
if [[ "$COMPILER" == *clang* ]]; then
    ASAN_RUNTIME=$("$COMPILER" -print-file-name="libclang_rt.asan-$(uname -m).so")
fi
[ -f "$ASAN_RUNTIME" ] || { log "ASan runtime not found for $COMPILER"; exit 1; }
# The C++ runtime must be there when ASan starts, or its exception interceptor
# finds no __cxa_throw to forward to.
CXX_RUNTIME=$("$COMPILER" -print-file-name=libstdc++.so.6)

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:strict_init_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
log "C++ unit tests under the sanitizers"
(cd "$BUILD" && ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:allocator_may_return_null=1 "$ROOT/.venv/bin/ctest" --output-on-failure)
log "pytest under the sanitizers ($ASAN_RUNTIME preloaded)"
# Left out: forking while other threads allocate. The ASan runtimes of GCC 12
# and clang 14 do not lock their allocator around fork(), so the child can
# inherit an allocator lock held by a thread that no longer exists and hang in
# its first malloc; the plain build runs this test in every ./run test.
LD_PRELOAD="$ASAN_RUNTIME $CXX_RUNTIME" PYTHONPATH=$BUILD PYTHONMALLOC=malloc "$PY" -m pytest \
    -p no:cacheprovider \
    --deselect tests/test_concurrency.py::test_fork_while_other_threads_are_inside_the_module "$@"
