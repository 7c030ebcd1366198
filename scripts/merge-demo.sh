#!/usr/bin/env bash
# The main job on a fresh machine: sets up, builds, makes two sample files (a
# short video with its own sound, and a separate piece of music) and merges
# them with `quorvane merge`. Prints where the merged file is.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true CCACHE_COMPRESS=true
cmake -G Ninja -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target quorvane quorvane-gui

samples=build/samples
mkdir -p "$samples"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
# The sample media are made by the ffmpeg program, as test fixtures are.
[ -f "$samples/clip.mp4" ] || ff -f lavfi -i testsrc2=size=640x360:rate=25:duration=10 \
  -f lavfi -i sine=frequency=330:sample_rate=48000:duration=10 -c:v libx264 -preset veryfast -pix_fmt yuv420p \
  -c:a aac -b:a 96k -shortest "$samples/clip.mp4"
[ -f "$samples/music.mp3" ] || ff -f lavfi -i "aevalsrc=0.3*sin(2*PI*(440+110*sin(2*PI*t/4))*t):s=44100:d=10" \
  -c:a libmp3lame -b:a 128k "$samples/music.mp3"

out="$PWD/$samples/clip+music.MP4"
# The demo writes its own sample output again on every run.
build/release/src/cli/quorvane merge "$samples/clip.mp4" "$samples/music.mp3" -o "$out" -y "$@"
echo "merged file: $out"
