#!/usr/bin/env bash
# Sets the machine up, builds Quorvane three times and runs the tests: every test in
# a normal build and in an AddressSanitizer + UndefinedBehaviorSanitizer build, and
# the engine and encoder tests (where the threads are) in a ThreadSanitizer build;
# then the Windows build under Wine (scripts/windows-test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

# ccache's cache lives outside the clone, so a fresh clone still hits it.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true CCACHE_COMPRESS=true
jobs=$(nproc)

run() {
  local dir=$1; shift
  cmake -G Ninja -S . -B "build/$dir" "$@" >/dev/null
  cmake --build "build/$dir" -j "$jobs"
  (cd "build/$dir" && ctest --output-on-failure -j "$jobs" --timeout 300 ${CTEST_ARGS:-})
}

start=$(date +%s)
run release -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  CTEST_ARGS="-LE gui" run asan -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BUILD_GUI=OFF
# The media libraries are not instrumented; tsan.supp says what is suppressed there and why.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" \
  CTEST_ARGS="-L engine|encoder" run tsan -DCMAKE_BUILD_TYPE=Debug -DQV_TSAN=ON -DQV_BUILD_GUI=OFF
# The Windows build: cross-compiled, its tests and a real merge run under Wine.
scripts/windows-test.sh
echo "all tests passed in $(( $(date +%s) - start )) s"
