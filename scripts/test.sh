#!/usr/bin/env bash
# Sets the machine up, builds Quorvane twice and runs every test in both builds:
# a normal build, and an AddressSanitizer + UndefinedBehaviorSanitizer build.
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
echo "all tests passed in $(( $(date +%s) - start )) s"
