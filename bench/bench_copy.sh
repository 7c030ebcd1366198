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

copy_input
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
