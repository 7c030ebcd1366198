#!/usr/bin/env bash
# Times the engine's threaded pipeline (-pipeline 1) against the ffmpeg program
# and against the engine's one-thread order (-pipeline 0) on the jobs of
# bench_merge.sh (typical and default merge) and bench_copy.sh (mp4-to-mkv),
# same inputs and options. Per job, medians over RUNS paired runs (one
# hyperfine call per set), with the goals beside the ratios:
#   wall -pipeline 1 / ffmpeg     typical merge <= 0.78 (floor ~0.70), default merge <= 0.98, copy <= 1.0
#   peak memory quorvane / ffmpeg <= 1.3
#   CPU (user+sys) -pipeline 1 / -pipeline 0 <= 1.05
#   wall on one core (taskset -c 0) -pipeline 1 / -pipeline 0 <= 1.03
# QV_PIPELINE_OPT is the engine's switch, given 1 or 0 (default -pipeline); set
# it empty to time an engine without it (both quorvane sides then run alike).
# Needs hyperfine, GNU time and taskset.
# Usage: bench/bench_pipeline.sh [QUORVANE] [RUNS]   (inputs cached in $QV_BENCH_DIR; QV_BENCH_WARMUP=0: no warm-up run;
#        QV_BENCH_ONLY="merge-typical copy-mp4-to-mkv": only these jobs)
set -euo pipefail
source "$(dirname "$0")/common.sh"
runs=${2:-3}
command -v taskset >/dev/null || { echo "needs taskset (util-linux)"; exit 2; }

switch=${QV_PIPELINE_OPT--pipeline}
on=${switch:+$switch 1} off=${switch:+$switch 0}

merge_inputs
merge_options
copy_input
cat "$src" > /dev/null

# Every command wrapped in GNU time for its peak memory (its own cost is a fork and a wait).
timed() {  # name, side, command...
  local name=$1 side=$2; shift 2
  echo "/usr/bin/time -v -a -o $dir/$name.$side.time $*"
}

job() {  # name, ext, wall goal, quorvane input and options, peer input and options
  local name=$1 ext=$2 goal=$3 ours=$4 peer=$5
  [ -z "${QV_BENCH_ONLY:-}" ] || [[ " $QV_BENCH_ONLY " == *" $name "* ]] || return 0
  local one="$qv convert -v error $on $ours $dir/qv1.$ext" zero="$qv convert -v error $off $ours $dir/qv0.$ext"
  echo "== $name: ${on:-(no switch)} / ${off:-(no switch)}: $ours"
  rm -f "$dir/$name".*.time
  hyperfine -N --style basic --warmup "${QV_BENCH_WARMUP:-1}" --runs "$runs" --export-json "$dir/$name.json" \
    -n pipeline1 "$(timed "$name" pipeline1 "$one")" \
    -n ffmpeg "$(timed "$name" ffmpeg "ffmpeg -nostdin -nostats -v error -y $peer $dir/ff.$ext")" \
    -n pipeline0 "$(timed "$name" pipeline0 "$zero")" >/dev/null
  hyperfine -N --style basic --warmup "${QV_BENCH_WARMUP:-1}" --runs "$runs" --export-json "$dir/$name.core.json" \
    -n pipeline1 "taskset -c 0 $one" -n pipeline0 "taskset -c 0 $zero" >/dev/null
  python3 - "$dir" "$name" "$goal" <<'PY' | tee "$dir/$name.txt"
import json, re, sys
folder, name, wallGoal = sys.argv[1], sys.argv[2], sys.argv[3]
load = lambda f: {r["command"]: r for r in json.load(open(f"{folder}/{f}"))["results"]}
runs, core = load(f"{name}.json"), load(f"{name}.core.json")
one, peer, zero = runs["pipeline1"], runs["ffmpeg"], runs["pipeline0"]
def peak(side):  # MiB, the largest of the runs
    text = open(f"{folder}/{name}.{side}.time").read()
    return max(int(k) for k in re.findall(r"Maximum resident set size \(kbytes\): (\d+)", text)) / 1024
spread = lambda r: f"{min(r['times']):.2f}..{max(r['times']):.2f}"
cpu = lambda r: r["user"] + r["system"]  # hyperfine's means
def line(what, ratio, goal, limit, figures):
    verdict = "met" if ratio <= limit else "MISSED"
    print(f"{name}: {what:<42} {ratio:6.3f}  goal <= {goal:<16} {verdict:<6}  {figures}")
print(f"{name}: wall median -pipeline 1 {one['median']:.2f} s ({spread(one)}), ffmpeg {peer['median']:.2f} s ({spread(peer)}),"
      f" -pipeline 0 {zero['median']:.2f} s ({spread(zero)})")
line("wall quorvane(-pipeline 1) / ffmpeg", one["median"] / peer["median"], wallGoal, float(wallGoal.split()[0]),
     f"{one['median']:.2f} s / {peer['median']:.2f} s")
line("peak memory quorvane(-pipeline 1) / ffmpeg", peak("pipeline1") / peak("ffmpeg"), "1.3", 1.3,
     f"{peak('pipeline1'):.0f} MiB / {peak('ffmpeg'):.0f} MiB (-pipeline 0: {peak('pipeline0'):.0f} MiB)")
line("cpu user+sys -pipeline 1 / -pipeline 0", cpu(one) / cpu(zero), "1.05", 1.05,
     f"{cpu(one):.2f} s / {cpu(zero):.2f} s (ffmpeg {cpu(peer):.2f} s)")
c1, c0 = core["pipeline1"], core["pipeline0"]
line("one core wall -pipeline 1 / -pipeline 0", c1["median"] / c0["median"], "1.03", 1.03,
     f"{c1['median']:.2f} s ({spread(c1)}) / {c0['median']:.2f} s ({spread(c0)})")
PY
  same_packets codec_name "$dir/qv1.$ext" "$dir/qv0.$ext" "$dir/ff.$ext"
}

job merge-typical mp4 "0.78 (floor ~0.70)" "-i $video -i $audio $typical" "-i $video -i $audio $typical_peer"
job merge-default mp4 "0.98" "-i $video -i $audio $default" "-i $video -i $audio $default"
job copy-mp4-to-mkv mkv "1.0" "-i $src -map 0 -c copy" "-i $src -map 0 -c copy"
