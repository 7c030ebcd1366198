#!/usr/bin/env bash
# Times the merge jobs of `quorvane convert` against the ffmpeg program on the
# same inputs and options: a 1280x720 30 fps 60 s video with sound and a 60 s
# MP3, merged into MP4 with the merge window's typical settings (quality 1,
# volume entry 2) and with its defaults (quality 0: the container's default
# encoder at the source size). Prints wall, CPU and peak-memory figures with
# the ratio quorvane / ffmpeg (goals: wall <= 1.05, peak memory <= 1.2).
# Needs hyperfine and GNU time (scripts/setup.sh installs them).
# Usage: bench/bench_merge.sh [QUORVANE] [RUNS]   (inputs cached in $QV_BENCH_DIR; QV_BENCH_WARMUP=0: no warm-up run)
set -euo pipefail
source "$(dirname "$0")/common.sh"
runs=${2:-3}

merge_inputs
merge_options

job() {  # name, quorvane options, peer options
  local name=$1 ours=$2 peer=$3
  echo "== $name: $ours"
  compare "$name" "$runs" "$qv convert -v error -i $video -i $audio $ours $dir/qv.mp4" \
    "ffmpeg -nostdin -nostats -v error -y -i $video -i $audio $peer $dir/ff.mp4" | tee "$dir/$name.txt"
  same_packets codec_name "$dir/qv.mp4" "$dir/ff.mp4"
}

job merge-typical "$typical" "$typical_peer"
job merge-default "$default" "$default"
