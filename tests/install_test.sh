#!/usr/bin/env bash
# cmake --install into a temporary prefix, then looks at what a user gets: the
# programs, the logo where they find it, the desktop entry and its icon.
# Usage: install_test.sh CMAKE BUILD_DIR MEDIA_DIR GUI(ON|OFF)
set -uo pipefail
cmake=$1 build=$2 media=$3 gui=$4
prefix=$(mktemp -d /tmp/qv_install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
export HOME=$prefix/home ASAN_OPTIONS=detect_leaks=0
mkdir -p "$HOME"

passed=0 failed=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $what"; fi
}
probe() { ffprobe -v error -show_entries stream=codec_name,width,height,pix_fmt -of csv=p=0 "$1" 2>&1; }

"$cmake" --install "$build" --prefix "$prefix" >"$prefix/install.log" 2>&1 || { cat "$prefix/install.log"; exit 1; }

check "bin/quorvane" test -x "$prefix/bin/quorvane"
logo=$prefix/share/quorvane/watermark.png
check "the logo, a 120x40 RGBA picture" test "$(probe "$logo")" = "png,120,40,rgba"

# The installed command line finds the installed logo and the system's media
# libraries (there is no qvdll folder).
dry=$("$prefix/bin/quorvane" merge "$media/video_audio.mp4" "$media/audio.mp3" --logo 1 --dry-run 2>&1)
check "dry run names the installed logo: $dry" grep -qF "movie=$logo [watermark]" <<<"$dry"
out=$prefix/merged.mkv
"$prefix/bin/quorvane" merge "$media/video_audio.mp4" "$media/audio.mp3" --logo 2 -o "$out" >"$prefix/merge.log" 2>&1
check "a merge with the logo: $(tail -3 "$prefix/merge.log")" test -s "$out"

if [ "$gui" = ON ]; then
  check "bin/quorvane-gui" test -x "$prefix/bin/quorvane-gui"
  entry=$prefix/share/applications/quorvane.desktop
  for line in "Name=OstrelQuorvane2025版" "Exec=$prefix/bin/quorvane-gui" "Icon=quorvane" "Categories=AudioVideo;Video;"; do
    check "desktop entry line $line" grep -qxF "$line" "$entry"
  done
  check "the icon, 256x256" test "$(probe "$prefix/share/icons/hicolor/256x256/apps/quorvane.png")" = "png,256,256,rgba"
  if command -v desktop-file-validate >/dev/null; then
    check "desktop-file-validate: $(desktop-file-validate "$entry" 2>&1)" desktop-file-validate "$entry"
  else
    echo "desktop-file-validate not installed: entry not validated"
  fi
else
  check "no window program without the GUI" test ! -e "$prefix/bin/quorvane-gui"
fi

echo "install: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
