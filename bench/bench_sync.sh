#!/usr/bin/env bash
# Accuracy and speed of the automatic-sync analysis (bench/sync_bench, built
# with the release build) on generated pairs: a speech recording cut into the
# camera's sound and the separate recording, with offsets from -10 s to +30 s
# and every degradation of tests/sync/sync_fixtures.sh alone and combined.
# Prints per case the offset found, its error and the time; then the summary
# against the goals:
#   error <= 1 ms in >= 95 % of the cases; no wrong offset (each case within 5 ms or refused)
#   40 ppm drift over 10 minutes: residual <= 2 ms at the start and at the end
#   two 10-minute sounds analysed, decoding included: <= 2 s wall (median of 3)
# Usage: bench/bench_sync.sh [SYNC_BENCH]   (pairs cached in $QV_BENCH_DIR/sync)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
drv=${1:-$here/build/release/bench/sync_bench}
fixtures=$here/tests/sync/sync_fixtures.sh
dir=${QV_BENCH_DIR:-/tmp/quorvane-bench}/sync
mkdir -p "$dir"
[ -x "$drv" ] || { echo "no sync_bench at $drv (cmake --build build/release --target sync_bench)"; exit 2; }
for tool in ffmpeg ffprobe hyperfine; do
  command -v "$tool" >/dev/null || { echo "needs $tool: scripts/setup.sh"; exit 2; }
done

clean=$dir/speech_100.wav
[ -s "$clean" ] || { echo "making the speech (once)..."; "$fixtures" speech "$clean" 100 5; }

# Degradation sets, each with three offsets (seconds, the recording after the camera).
sets=("" noise echo lowpass highpass rate aac quiet noise,echo noise,lowpass echo,highpass noise,aac rate,aac,quiet
  noise,echo,lowpass,aac,rate noise,echo,highpass,quiet)
offsets=(-10 -7.3 -4.55 -2.1 -0.4 0 0.35 1.9 4.2 8.75 12.5 17.3 21.05 25.6 30 -9.125 3.0625 27.5 -1.001 14.96
  -5.5 6.66 19.2 -8.01 0.02 29.1 -3.3 10.5 23.75 -6.875 2.2 15.4 -0.75 7.77 28.3 -2.625 11.11 24.4 -9.9 5.05
  18.18 -4.04 26.26 -1.234 9.99)
results=$dir/cases.txt
: > "$results"
printf '%-4s %-32s %9s %11s %9s %6s %6s  %s\n' case degradations truth found error_ms conf time_s note
i=0
for set in "${sets[@]}"; do
  for k in 0 1 2; do
    offset=${offsets[$((i % ${#offsets[@]}))]}
    name=$(printf 'case%02d' "$i")
    cam=$dir/$name.camera.wav
    [[ ",$set," == *,aac,* ]] && cam=$dir/$name.camera.mp4
    rec=$dir/$name.recording.wav
    stamp=$dir/$name.made
    if [ "$(cat "$stamp" 2>/dev/null)" != "$offset $set" ]; then
      "$fixtures" pair "$clean" "$cam" "$rec" "$offset" 60 "$set"
      echo "$offset $set" > "$stamp"
    fi
    line=$("$drv" "$cam" "$rec" || true)
    read -r accepted found conf dec ana reason < <(python3 - "$line" <<'PY'
import shlex, sys
kv = dict(p.split("=", 1) for p in shlex.split(sys.argv[1]))
print(kv["accepted"], kv["offset"], kv["confidence"], kv["decode_s"], kv["analysis_s"], kv["reason"] or "-")
PY
)
    python3 - "$i" "${set:-clean}" "$offset" "$accepted" "$found" "$conf" "$dec" "$ana" "$reason" <<'PY' | tee -a "$results"
import sys
i, deg, truth, acc, found, conf, dec, ana, reason = sys.argv[1:]
err = (float(found) - float(truth)) * 1000
t = float(dec) + float(ana)
if acc == "1":
    note = "ok" if abs(err) <= 1 else ("within 5 ms" if abs(err) <= 5 else "WRONG")
    print(f"{int(i):<4} {deg:<32} {float(truth):9.4f} {float(found):11.6f} {err:9.3f} {float(conf):6.2f} {t:6.3f}  {note}")
else:
    print(f"{int(i):<4} {deg:<32} {float(truth):9.4f} {'refused':>11} {'-':>9} {float(conf):6.2f} {t:6.3f}  refused: {reason}")
PY
    i=$((i + 1))
  done
done
python3 - "$results" <<'PY'
import sys
rows = [l.split() for l in open(sys.argv[1])]
n = len(rows)
ok = sum(1 for r in rows if r[-1] == "ok")
within = sum(1 for r in rows if r[-1] in ("ok",) or " ".join(r[-3:]) == "within 5 ms")
refused = sum(1 for r in rows if "refused" in r)
wrong = sum(1 for r in rows if r[-1] == "WRONG")
errs = sorted((abs(float(r[4])), r[0], r[1]) for r in rows if "refused" not in r and r[4] != "-")
share = 100.0 * ok / n
print(f"summary: {n} cases; error <= 1 ms: {ok} ({share:.1f} %, goal >= 95 %: {'met' if share >= 95 else 'MISSED'});"
      f" 1..5 ms: {within - ok}; refused: {refused}; wrong: {wrong} (goal 0: {'met' if wrong == 0 else 'MISSED'})")
print("worst: " + ", ".join(f"case {c} ({d}) {e:.3f} ms" for e, c, d in errs[-5:][::-1]))
PY

# Pairs that must be refused: an unrelated recording, a silent or near-silent
# side, a repeating beat.
other=$dir/speech_100_other.wav
[ -s "$other" ] || "$fixtures" speech "$other" 100 6
[ -s "$dir/beat.wav" ] || ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=1000:beep_factor=4:duration=70 "$dir/beat.wav"
[ -s "$dir/silent.wav" ] || ffmpeg -nostdin -v error -y -f lavfi -i anullsrc=r=48000:cl=mono -t 60 "$dir/silent.wav"
[ -s "$dir/faint.wav" ] || ffmpeg -nostdin -v error -y -f lavfi -i anoisesrc=c=pink:r=48000:a=0.0003:d=60 "$dir/faint.wav"
[ -s "$dir/unrelated.camera.wav" ] || "$fixtures" pair "$clean" "$dir/unrelated.camera.wav" "$dir/unrelated.recording.wav" 2 60 noise "$other"
[ -s "$dir/beat.camera.wav" ] || "$fixtures" pair "$dir/beat.wav" "$dir/beat.camera.wav" "$dir/beat.recording.wav" 3.3 60
refused=0 total=0
for pair in "unrelated:$dir/unrelated.camera.wav:$dir/unrelated.recording.wav" \
  "repeating beat:$dir/beat.camera.wav:$dir/beat.recording.wav" \
  "silent video sound:$dir/silent.wav:$dir/case00.recording.wav" \
  "near-silent recording:$dir/case00.camera.wav:$dir/faint.wav"; do
  IFS=: read -r what cam rec <<< "$pair"
  line=$("$drv" "$cam" "$rec" || true)
  total=$((total + 1))
  if [[ $line == accepted=0* ]]; then refused=$((refused + 1)); fi
  echo "must refuse, $what: $(sed -E 's/.*(accepted=[01]).*(confidence=[0-9.]+).*(reason=.*)/\1 \2 \3/' <<< "$line")"
done
echo "must refuse: $refused of $total refused (goal: all)"

# 40 ppm over 10 minutes; the camera an MP4 with a picture and AAC.
long=$dir/speech_620.wav
[ -s "$long" ] || { echo "making 10 minutes of speech (once)..."; "$fixtures" speech "$long" 620 9; }
cam=$dir/drift.camera.mp4 rec=$dir/drift.recording.wav offset=4.2 length=600
[ -s "$cam" ] && [ -s "$rec" ] || "$fixtures" pair "$long" "$cam" "$rec" $offset $length drift,noise,aac
line=$("$drv" "$cam" "$rec" || true)
echo "drift case: $line"
python3 - "$line" $offset $length <<'PY'
import shlex, sys
kv = dict(p.split("=", 1) for p in shlex.split(sys.argv[1]))
d, length = float(sys.argv[2]), float(sys.argv[3])
if kv["accepted"] != "1":
    print(f"drift: refused ({kv['reason']}): MISSED"); sys.exit()
off, ppm = float(kv["offset"]), float(kv["drift_ppm"])
end = length - 0.5
start_res = (off - d) * 1000
end_res = (off + (1 + ppm * 1e-6) * end - (d + 1.00004 * end)) * 1000
worst = max(abs(start_res), abs(end_res))
print(f"drift: measured {ppm:.2f} ppm (truth 40); residual at start {start_res:.3f} ms, at {end:.0f} s {end_res:.3f} ms"
      f" (goal <= 2 ms: {'met' if worst <= 2 else 'MISSED'})")
PY

# Speed: two 10-minute sounds as a user has them, a camera MP4 (stereo AAC
# beside the picture) and a recorder's stereo AAC file; decoding included.
rec2=$dir/drift.recording.m4a
[ -s "$rec2" ] || ffmpeg -nostdin -v error -y -i "$rec" -ac 2 -c:a aac -b:a 160k "$rec2"
cat "$cam" "$rec2" > /dev/null
hyperfine -N --style basic --warmup 1 --runs 3 --export-json "$dir/speed.json" -i "$drv $cam $rec2" >/dev/null
"$drv" "$cam" "$rec2" | sed 's/^/speed case: /' || true
python3 - "$dir/speed.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
print(f"speed: two 10-minute sounds, wall median {r['median']:.2f} s ({min(r['times']):.2f}..{max(r['times']):.2f}),"
      f" cpu {r['user'] + r['system']:.2f} s (goal <= 2 s wall: {'met' if r['median'] <= 2 else 'MISSED'})")
PY
