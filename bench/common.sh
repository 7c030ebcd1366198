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
