# Shared by the bench scripts (sourced): the program under test, the cached
# input folder, the timing of quorvane against the ffmpeg program, and the
# packet check that both sides made the same file.
# Sets: here, qv (first argument or the release build's), dir.
here=$(cd "$(dirname "$0")/.." && pwd)
qv=${1:-$here/build/release/src/cli/quorvane}
dir=${QV_BENCH_DIR:-/tmp/quorvane-bench}
mkdir -p "$dir"
[ -x "$qv" ] || { echo "no quorvane at $qv (build it: scripts/test.sh, or cmake --build build/release)"; exit 2; }

# Prints each file's streams as ENTRIES (ffprobe -show_entries stream=...) with its packet count.
same_packets() {  # entries, files...
  local entries=$1 f; shift
  for f in "$@"; do
    ffprobe -v error -count_packets -show_entries "stream=$entries,nb_read_packets" -of csv=p=0 "$f" | tr '\n' ' '
    echo "<- $(basename "$f")"
  done
}

# The merge benches' inputs, made once: a 1280x720 30 fps 60 s video with
# sound and a 60 s MP3. Sets video and audio.
merge_inputs() {
  video="$dir/merge_video.mp4" audio="$dir/merge_audio.mp3"
  if [ ! -s "$video" ] || [ ! -s "$audio" ]; then
    echo "making the inputs (once)..."
    ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30:duration=60 \
      -f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 -ac 2 \
      -c:v libx264 -preset veryfast -crf 23 -c:a aac -b:a 128k "$video"
    ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=660:sample_rate=44100:duration=60 -ac 2 \
      -c:a libmp3lame -b:a 128k "$audio"
  fi
  cat "$video" "$audio" > /dev/null
}

# The merge benches' option strings, as quorvane merge --dry-run prints the
# merge rule's: the window's typical settings (quality 1, volume entry 2) and
# its defaults (quality 0: the container's default encoder at the source size).
# The peer has no -vol: its volume filter on every audio stream does the same
# (768/256 = 3). Needs merge_inputs; sets typical, typical_peer and default.
merge_options() {
  rule() { "$qv" merge "$video" "$audio" --dry-run "$@" | sed -n 's/^options: //p'; }
  typical=$(rule --quality 1 --volume 2)
  typical_peer="${typical/-vol 768/-af volume=3}"
  default=$(rule)
  [ -n "$typical" ] && [ -n "$default" ] || { echo "quorvane merge --dry-run printed no options"; exit 2; }
}

# The copy benches' input, made once: 160 s of 1280x720 30 fps MPEG-4 at
# -q:v 1 with AAC, a few hundred MB. Sets src.
copy_input() {
  src="$dir/input.mp4"
  if [ ! -s "$src" ]; then
    echo "making $src (once)..."
    ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30:duration=20 \
      -f lavfi -i sine=frequency=440:sample_rate=48000:duration=20 \
      -c:v mpeg4 -q:v 1 -g 30 -c:a aac -b:a 128k "$dir/part.mp4"
    ffmpeg -nostdin -v error -y -stream_loop 7 -i "$dir/part.mp4" -c copy "$src"
    rm -f "$dir/part.mp4"
  fi
}

# Tools a user installs from the distribution (scripts/setup.sh does).
for tool in hyperfine /usr/bin/time ffmpeg ffprobe; do
  command -v "$tool" >/dev/null || { echo "needs $tool: scripts/setup.sh (or apt-get install hyperfine time ffmpeg)"; exit 2; }
done

# Times quorvane (OURS) against the ffmpeg program (PEER), each a command line
# without shell syntax: wall and CPU by hyperfine (medians of RUNS after
# QV_BENCH_WARMUP warm-up runs each, default 1), peak memory by GNU time
# around every run (its own cost is a fork and a wait). Prints the figures with
# the ratios quorvane / ffmpeg; keeps hyperfine's JSON as $dir/NAME.json.
compare() {  # name, runs, ours, peer
  local name=$1 runs=$2 ours=$3 peer=$4
  rm -f "$dir/$name.quorvane.time" "$dir/$name.ffmpeg.time"
  hyperfine -N --style basic --warmup "${QV_BENCH_WARMUP:-1}" --runs "$runs" --export-json "$dir/$name.json" \
    -n quorvane "/usr/bin/time -v -a -o $dir/$name.quorvane.time $ours" \
    -n ffmpeg "/usr/bin/time -v -a -o $dir/$name.ffmpeg.time $peer" >/dev/null
  python3 - "$dir" "$name" <<'PY'
import json, re, sys
folder, name = sys.argv[1], sys.argv[2]
runs = {r["command"]: r for r in json.load(open(f"{folder}/{name}.json"))["results"]}
ours, peer = runs["quorvane"], runs["ffmpeg"]
def peak(who):  # KiB, the largest of the runs
    text = open(f"{folder}/{name}.{who}.time").read()
    return max(int(k) for k in re.findall(r"Maximum resident set size \(kbytes\): (\d+)", text))
ourPeak, peerPeak = peak("quorvane"), peak("ffmpeg")
spread = lambda r: f"{min(r['times']):.2f}..{max(r['times']):.2f}"
cpu = lambda r: r["user"] + r["system"]
print(f"{name}: wall median quorvane {ours['median']:.2f} s ({spread(ours)}), ffmpeg {peer['median']:.2f} s ({spread(peer)}),"
      f" ratio {ours['median'] / peer['median']:.3f}")
print(f"{name}: cpu mean quorvane {cpu(ours):.2f} s, ffmpeg {cpu(peer):.2f} s, ratio {cpu(ours) / cpu(peer):.3f};"
      f" peak quorvane {ourPeak / 1024:.0f} MiB, ffmpeg {peerPeak / 1024:.0f} MiB, ratio {ourPeak / peerPeak:.2f}")
PY
}
