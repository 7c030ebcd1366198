#!/usr/bin/env bash
# Times a lossless merge (quorvane merge --copy) against the ffmpeg program
# copying the same streams, and against quorvane's default (re-encoding) merge
# of the same files: a 1280x720 30 fps 60 s video with sound and a 60 s MP3,
# into MP4. Uses hyperfine (apt-get install hyperfine) and prints the medians
# with the ratios (goals: copy <= 1.1x the ffmpeg program, and at least 20x
# faster than the default merge).
# Usage: bench/bench_lossless.sh [QUORVANE] [RUNS]   (inputs cached in $QV_BENCH_DIR)
set -euo pipefail
source "$(dirname "$0")/common.sh"
runs=${2:-10}
command -v hyperfine >/dev/null || { echo "needs hyperfine: apt-get install hyperfine"; exit 2; }

merge_inputs

copy="$qv merge $video $audio -o $dir/qv_copy.mp4 -y --copy"
peer="ffmpeg -nostdin -nostats -v error -y -i $video -i $audio -map 0:v -map 1:a -map 0:a -c copy $dir/ff_copy.mp4"
default="$qv merge $video $audio -o $dir/qv_default.mp4 -y"

hyperfine -N --warmup 2 --runs "$runs" --export-json "$dir/lossless.json" -n "quorvane --copy" "$copy" -n "ffmpeg -c copy" "$peer"
hyperfine -N --runs 1 --export-json "$dir/default.json" -n "quorvane default merge" "$default"
same_packets codec_name "$dir/qv_copy.mp4" "$dir/ff_copy.mp4"

python3 - "$dir/lossless.json" "$dir/default.json" <<'PY'
import json, sys
runs = {r["command"]: r for f in sys.argv[1:] for r in json.load(open(f))["results"]}
ours, peer, default = (runs[n]["median"] for n in ("quorvane --copy", "ffmpeg -c copy", "quorvane default merge"))
print(f"median wall: quorvane --copy {ours:.3f} s, ffmpeg -c copy {peer:.3f} s, default merge {default:.2f} s")
print(f"ratio quorvane/ffmpeg: {ours / peer:.2f} (goal <= 1.10)")
print(f"default merge / lossless merge: {default / ours:.0f}x (goal >= 20x)")
PY
