#!/usr/bin/env bash
# Cross-builds GoogleTest from Debian's googletest sources (/usr/src/googletest)
# for the Windows test binaries; cached outside the checkout by version.
# Prints the install prefix (for CMAKE_PREFIX_PATH).
set -euo pipefail
cd "$(dirname "$0")/.."

cache_root=${QV_WINDOWS_CACHE:-/var/cache/quorvane-windows}
version=$(dpkg-query -W -f='${Version}' googletest)
key=$(printf '%s %s %s' "$version" "$(x86_64-w64-mingw32-g++-posix -dumpversion)" "$(sha256sum cmake/mingw-w64.cmake)" |
      sha256sum | cut -c1-16)
out=$cache_root/gtest-$key
if [ -f "$out/.done" ]; then
  echo "$out"
  exit 0
fi
work=$cache_root/gtest-work-$key
rm -rf "$work" "$out"
cmake -G Ninja -S /usr/src/googletest -B "$work" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=OFF -DCMAKE_INSTALL_PREFIX="$out" >/dev/null
nice -n 19 cmake --build "$work" -j "${QV_WINDOWS_JOBS:-2}" >/dev/null
cmake --install "$work" >/dev/null
rm -rf "$work"
touch "$out/.done"
echo "$out"
