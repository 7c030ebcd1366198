#!/usr/bin/env bash
# Makes the demo's sample media in DIR (kept when already there): a 10 s
# clip.mp4 with sound and a 10 s music.mp3, made by the ffmpeg program as test
# fixtures are. Usage: scripts/demo-media.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
[ -f "$dir/clip.mp4" ] || ff -f lavfi -i testsrc2=size=640x360:rate=25:duration=10 \
  -f lavfi -i sine=frequency=330:sample_rate=48000:duration=10 -c:v libx264 -preset veryfast -pix_fmt yuv420p \
  -c:a aac -b:a 96k -shortest "$dir/clip.mp4"
[ -f "$dir/music.mp3" ] || ff -f lavfi -i "aevalsrc=0.3*sin(2*PI*(440+110*sin(2*PI*t/4))*t):s=44100:d=10" \
  -c:a libmp3lame -b:a 128k "$dir/music.mp3"
