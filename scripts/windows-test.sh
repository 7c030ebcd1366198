#!/usr/bin/env bash
# Builds the Windows version (scripts/windows-build.sh) and tests it under
# wine64, headless: every test of the Windows test binaries in a process of its
# own, then a real `quorvane.exe merge` of the demo media, under names with
# non-ASCII characters, into MP4 and AVI, checked with the Linux ffprobe.
set -euo pipefail
cd "$(dirname "$0")/.."

start=$(date +%s)
scripts/windows-build.sh
built=$(date +%s)

out=$PWD/build/windows
package=$out/quorvane-windows-x64
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
export WINEDEBUG=-all WINEPREFIX=${QV_WINE_PREFIX:-/var/cache/quorvane-windows/wineprefix}
# No Mono or Gecko installer on a fresh prefix, no window anywhere.
export WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
winpath() { local p; p=$(realpath -m "$1"); echo "Z:${p//\//\\}"; }
# The test binaries find the media DLLs by the system's search, which
# WINEPATH extends, and the ffmpeg and ffprobe programs they check their output
# with beside the package.
export WINEPATH="$(winpath "$package/qvdll");$(winpath "$out/test-programs")"

# One wine server for the whole run instead of one per process (and a prefix
# booted per process). It needs the prefix's folder, which a new machine lacks.
wineserver=$(dirname "$wine")/wineserver
mkdir -p "$WINEPREFIX"
"$wineserver" -p 60 >/dev/null 2>&1 || true

# The decimal-comma tests set the user's separator and put it back; a test
# process killed in between would leave the comma for every later test.
"$wine" reg add 'HKCU\Control Panel\International' /v sDecimal /t REG_SZ /d . /f >/dev/null 2>&1 || true

failed=()
total=0
reasons=()
for bin in runtime_tests merge_tests sync_tests engine_tests encoder_tests probe_tests; do
  exe=$(find "$out/build/tests" -name "$bin.exe" | head -1)
  # "Suite." lines, then "  Name  # GetParam() = ..." lines.
  mapfile -t tests < <(QV_TEST_DATA="$out/build/testdata" "$wine" "$exe" --gtest_list_tests | tr -d '\r' |
    awk '/^[^ ]/{suite=$1; next} /^  /{print suite $1}')
  passed=0 skipped=0 bad=0
  for t in "${tests[@]}"; do
    total=$((total + 1))
    # The time limit only keeps a hang from holding the run; no test comes near it.
    status=0
    log=$(QV_TEST_DATA="$out/build/testdata" timeout 600 "$wine" "$exe" --gtest_filter="$t" 2>&1 | tr -d '\r') ||
      status=$?
    if grep -q '^\[  SKIPPED \] 1 test' <<<"$log" && ! grep -q '^\[  FAILED  \]' <<<"$log"; then
      skipped=$((skipped + 1))
      reasons+=("$(grep -m1 -B1 '^\[  SKIPPED \]' <<<"$log" | head -1)")
      echo "skipped on Windows: $t: ${reasons[-1]}"
    elif grep -q '^\[  PASSED  \] 1 test' <<<"$log"; then
      passed=$((passed + 1))
    else
      bad=$((bad + 1))
      # A crash loses the test's buffered output: the status tells what ended it.
      echo "$log" | tail -30
      echo "windows-test: $t ended with status $status"
      failed+=("$bin $t")
    fi
  done
  echo "windows-test: $bin: ${#tests[@]} tests, $passed passed, $skipped skipped, $bad failed"
done
echo "windows-test: $total tests run under Wine, ${#failed[@]} failed; skipped, by reason:"
if [ ${#reasons[@]} -gt 0 ]; then printf '%s\n' "${reasons[@]}" | sort | uniq -c | sort -rn; fi

# The demo media (as scripts/merge-demo.sh makes them), under names the
# ANSI code page cannot spell.
demo=$out/demo
scripts/demo-media.sh "$demo"
video="$demo/Démo vidéo 视频.mp4"
audio="$demo/Música ñ.mp3"
cp "$demo/clip.mp4" "$video"
cp "$demo/music.mp3" "$audio"

# The streams are those the Linux build writes for the same pair: the video's
# picture and own sound, and the music as a second sound track.
check_merge() {
  local ext=$1 expected=$2 result="$demo/Résultat 合并.$1"
  rm -f "$result"
  if ! "$wine" "$package/quorvane.exe" merge "$(winpath "$video")" "$(winpath "$audio")" \
       -o "$(winpath "$result")" -y >"$demo/merge-$ext.log" 2>&1; then
    tail -20 "$demo/merge-$ext.log"
    failed+=("merge to $ext")
    return
  fi
  local streams duration
  streams=$(ffprobe -v error -show_entries stream=codec_name,codec_type -of csv=p=0 "$result" | sort | tr '\n' ' ')
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$result")
  echo "merge to $ext: $streams- $duration s"
  if [ "$streams" != "$expected " ] || ! awk -v d="$duration" 'BEGIN{exit !(d > 9.9 && d < 10.2)}'; then
    failed+=("merge to $ext: streams $streams, $duration s")
  fi
}
check_merge mp4 "aac,audio h264,video mp3,audio"
check_merge avi "aac,audio mp2,audio mpeg4,video"

# Refusals that only Windows' names need: a device name as the output, and
# the video as the output under another spelling (case, separators).
refused() {
  local what=$1 expect=$2; shift 2
  local said
  if said=$("$wine" "$package/quorvane.exe" merge "$(winpath "$video")" "$(winpath "$audio")" "$@" 2>&1); then
    failed+=("$what: accepted")
  elif ! grep -q "$expect" <<<"$said"; then
    failed+=("$what: $(tr -d '\r' <<<"$said" | tail -1)")
  else
    echo "refused: $what"
  fi
}
before=$(md5sum <"$video")
refused "a device name as the output" "names a device" -o "$(winpath "$demo")\\NUL.mp4" -y
upper=$(winpath "$video" | tr '[:lower:]' '[:upper:]' | sed 's/\\/\//g')
refused "the video, spelt otherwise, as the output" "is the video file itself" -o "$upper" -y
[ "$(md5sum <"$video")" = "$before" ] || failed+=("the video was changed by a refused merge")

"$wineserver" -k >/dev/null 2>&1 || true
end=$(date +%s)
echo "windows-test: build $(( built - start )) s, tests $(( end - built )) s"
if [ ${#failed[@]} -gt 0 ]; then
  printf 'windows-test: FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "windows-test: all passed"
