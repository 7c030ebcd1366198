#!/usr/bin/env bash
# Times stream-copy jobs of `quorvane convert` against the ffmpeg program on
# the same input and prints the ratio (quorvane / ffmpeg; below 1.10 is the goal).
# Needs hyperfine and GNU time (scripts/setup.sh installs them).
# Usage: bench/bench_copy.sh [QUORVANE] [RUNS]   (QV_BENCH_WARMUP: warm-up runs, default 1)
# The input (a few hundred MB, made once by the ffmpeg program) is cached in
# $QV_BENCH_DIR (default /tmp/quorvane-bench).
set -euo pipefail
source "$(dirname "$0")/common.sh"
runs=${2:-5}

src="$dir/input.mp4"
if [ ! -s "$src" ]; then
  echo "making $src (once)..."
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30:duration=20 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=20 \
    -c:v mpeg4 -q:v 1 -g 30 -c:a aac -b:a 128k "$dir/part.mp4"
  ffmpeg -nostdin -v error -y -stream_loop 7 -i "$dir/part.mp4" -c copy "$src"
  rm -f "$dir/part.mp4"
fi
ls -l "$src" | awk '{printf "input: %s, %.0f MB\n", $9, $5/1048576}'
# Both sides read the input from the page cache.
cat "$src" > /dev/null

job() {  # name, input, output extension, options...
  local name=$1 in=$2 ext=$3; shift 3
  local a="$dir/qv.$ext" b="$dir/ff.$ext"
  echo "== $name: $*"
  compare "$name" "$runs" "$qv convert -v error -i $in $* $a" "ffmpeg -nostdin -nostats -v error -y -i $in $* $b" |
    tee "$dir/$name.txt"
  # Same packets on both sides.
  same_packets codec_type "$a" "$b"
}

job mp4-to-mkv "$src" mkv -map 0 -c copy
ffmpeg -nostdin -v error -y -i "$src" -map 0 -c copy "$dir/input.mkv"
job mkv-to-mp4 "$dir/input.mkv" mp4 -map 0 -c copy
job video-only "$src" mkv -map 0:v -c copy
