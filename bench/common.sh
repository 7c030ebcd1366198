# Shared by the bench scripts (sourced): the program under test, the cached
# input folder, and the packet check that both sides made the same file.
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
