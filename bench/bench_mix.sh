#!/usr/bin/env bash
# The cost of --mix and --loudness on the merge benches' inputs (a 1280x720
# 60 s video with sound and a 60 s MP3), all timed in one hyperfine run:
#   the level measurement (probe + measurement with --dry-run, less the probe
#   alone) / a typical merge's wall           goal <= 5 %
#   the typical merge with --mix --duck --loudness -14 / the same merge
#   without them                              goal <= 1.15
# The typical merge is the window's usual settings (--quality 1 --volume 2).
# Usage: bench/bench_mix.sh [QUORVANE] [RUNS]   (inputs cached in $QV_BENCH_DIR)
set -euo pipefail
source "$(dirname "$0")/common.sh"
runs=${2:-10}
merge_inputs

out=$dir/mix_out.mp4
hyperfine -N --style basic --warmup "${QV_BENCH_WARMUP:-1}" --runs "$runs" --export-json "$dir/mix.json" \
  -n probe "$qv merge $video $audio --quality 1 --volume 2 --dry-run -y -o $out" \
  -n measure "$qv merge $video $audio --quality 1 --volume 2 --mix --duck --loudness -14 --dry-run -y -o $out" \
  -n merge "$qv merge $video $audio --quality 1 --volume 2 -y -o $out" \
  -n mixed "$qv merge $video $audio --quality 1 --volume 2 --mix --duck --loudness -14 -y -o $out" >/dev/null
python3 - "$dir/mix.json" <<'PY'
import json, statistics, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
# Wall (medians), and CPU (user + system, means), which a machine shared with
# other work disturbs less.
for kind in ("wall", "cpu"):
    def times(name):
        r = results[name]
        return r["times"] if kind == "wall" else [r["user"] + r["system"]]  # hyperfine keeps their means
    med = {name: statistics.median(times(name)) for name in results}
    print(f"-- {kind}: " + ", ".join(f"{name} {med[name]:.3f} s" for name in ("probe", "measure", "merge", "mixed")))
    measurement = med["measure"] - med["probe"]
    share = measurement / med["merge"]
    ratio = med["mixed"] / med["merge"]
    print(f"   measurement pass {measurement:.3f} s = {share * 100:.1f} % of a typical merge ({med['merge']:.2f} s)"
          f"  goal <= 5 %: {'met' if share <= 0.05 else 'MISSED'}")
    print(f"   merge with --mix --duck --loudness -14 / without: {ratio:.3f}  goal <= 1.15: {'met' if ratio <= 1.15 else 'MISSED'}")
PY
# The written tracks against the target, by the ffmpeg program's meter.
for t in 0 1; do
  ffmpeg -nostdin -nostats -hide_banner -i "$out" -map 0:a:$t -af ebur128=peak=true -f null - 2>&1 |
    awk -v t=$t '/Summary:/ {s=1} s && /I:/ {i=$2} s && /Peak:/ {p=$2} END {printf "track %d: %s LUFS, true peak %s dBTP\n", t+1, i, p}'
done
