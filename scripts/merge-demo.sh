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
scripts/demo-media.sh "$samples"

out="$PWD/$samples/clip+music.MP4"
# The demo writes its own sample output again on every run.
build/release/src/cli/quorvane merge "$samples/clip.mp4" "$samples/music.mp3" -o "$out" -y "$@"
echo "merged file: $out"
