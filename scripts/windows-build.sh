#!/usr/bin/env bash
# Cross-builds Quorvane's command line for Windows x64 (no window) with its
# Windows test binaries, and lays out the portable folder:
#   build/windows/quorvane-windows-x64/{quorvane.exe, qvdll\*.dll, watermark.png, README.txt}
# zipped as build/windows/quorvane-windows-x64.zip. FFmpeg and GoogleTest are
# built once per machine into /var/cache/quorvane-windows (QV_WINDOWS_CACHE).
set -euo pipefail
cd "$(dirname "$0")/.."

start=$(date +%s)
scripts/windows-tools.sh
ffmpeg_root=$(scripts/windows-ffmpeg.sh)
gtest_root=$(scripts/windows-gtest.sh)
echo "windows-build: media libraries and GoogleTest ready after $(( $(date +%s) - start )) s"

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true CCACHE_COMPRESS=true
out=build/windows
cmake -G Ninja -S . -B "$out/build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_GUI=OFF -DQV_FFMPEG_ROOT="$ffmpeg_root" \
  -DCMAKE_PREFIX_PATH="$gtest_root" >/dev/null
nice -n 19 cmake --build "$out/build" -j "${QV_WINDOWS_JOBS:-2}" \
  --target quorvane runtime_tests merge_tests sync_tests engine_tests encoder_tests probe_tests

package=$out/quorvane-windows-x64
rm -rf "$package"
mkdir -p "$package/qvdll"
cp "$out/build/src/cli/quorvane.exe" "$out/build/src/cli/watermark.png" "$package/"
cp "$ffmpeg_root"/bin/*.dll "$package/qvdll/"
cp "$ffmpeg_root/COPYING.GPLv2" "$package/qvdll/"
# The programs the Windows tests check their output with; not shipped.
mkdir -p "$out/test-programs"
cp "$ffmpeg_root/bin/ffmpeg.exe" "$ffmpeg_root/bin/ffprobe.exe" "$out/test-programs/"

# Every DLL the program and the media libraries import must be Windows' own or
# shipped: the mingw run-time ones are copied when something needs them.
mingw_dirs=(/usr/lib/gcc/x86_64-w64-mingw32/*-posix /usr/x86_64-w64-mingw32/lib)
imports() { x86_64-w64-mingw32-objdump -p "$1" | awk '/DLL Name:/{print $3}'; }
for f in "$package"/quorvane.exe "$package"/qvdll/*.dll; do
  for dll in $(imports "$f"); do
    [ -e "$package/qvdll/$dll" ] && continue
    found=$(find "${mingw_dirs[@]}" -maxdepth 1 -name "$dll" 2>/dev/null | head -1)
    if [ -n "$found" ]; then
      cp "$found" "$package/qvdll/"
    elif ! [[ "${dll,,}" =~ ^(kernel32|user32|advapi32|shell32|ole32|oleaut32|msvcrt|ws2_32|bcrypt|secur32|gdi32|ntdll|shlwapi|psapi|crypt32|mfplat|mfuuid|strmiids|api-ms-win-.*)\.dll$ ]]; then
      echo "windows-build: $f needs $dll, which is neither shipped nor part of Windows" >&2
      exit 1
    fi
  done
done

cat >"$package/README.txt" <<'TXT'
Quorvane for Windows x64 (command line)

Unpack the folder anywhere and run quorvane.exe from a console, for example

  quorvane.exe merge "C:\Videos\clip.mp4" "C:\Music\song.mp3" -o "C:\Videos\clip+song.mp4"
  quorvane.exe merge --help
  quorvane.exe probe "C:\Videos\clip.mp4"

File names may use any characters. Ctrl-C, Ctrl-Break or closing the console
window stops a running merge and leaves no half-written output behind.

qvdll\ holds the FFmpeg 5.1 libraries the program loads (and the GCC run-time
DLLs when they are needed). They are built from Debian's source packages of
FFmpeg, x264 and LAME. Because x264 is linked in, this set of DLLs is
distributed under the GNU General Public License, version 2 or later (see
qvdll\COPYING.GPLv2).
TXT

rm -f "$out/quorvane-windows-x64.zip"
(cd "$out" && zip -qr quorvane-windows-x64.zip quorvane-windows-x64)
echo "windows-build: $out/quorvane-windows-x64.zip in $(( $(date +%s) - start )) s"
