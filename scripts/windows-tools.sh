#!/usr/bin/env bash
# Installs the cross tools for the Windows build and makes Debian's source packages
# reachable. The deb-src entries are derived from the machine's own apt sources, so
# whatever mirror this machine uses serves the sources too.
set -euo pipefail

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
          mingw-w64-x86-64-dev libz-mingw-w64-dev nasm wine64 dpkg-dev zip unzip cmake ninja-build ccache
          pkg-config)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done

src_list=/etc/apt/sources.list.d/quorvane-deb-src.sources
if [ ! -s "$src_list" ] && ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo "windows-tools: adding deb-src entries derived from the apt sources"
  tmp=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    sed 's/^Types: *deb$/Types: deb-src/' "$f" >>"$tmp"
    echo >>"$tmp"
  done
  # One-line style sources become one-line deb-src entries.
  lines=$(grep -hsE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list | sed 's/^deb /deb-src /' || true)
  $sudo install -m 644 "$tmp" "$src_list"
  rm -f "$tmp"
  if [ -n "$lines" ]; then
    echo "$lines" | $sudo tee /etc/apt/sources.list.d/quorvane-deb-src.list >/dev/null
  fi
  need_update=1
fi

if [ ${#missing[@]} -gt 0 ] || [ -n "${need_update:-}" ]; then
  $sudo apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "windows-tools: installing ${missing[*]}"
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
