#!/usr/bin/env bash
# Installs what building and testing Tarvex needs on a Debian machine:
# through apt-get as root, through sudo otherwise, or it says what to install.
#   bash tools/setup.sh          the build and the test suite
#   bash tools/setup.sh --bench  also the M-step benchmark's NumPy/SciPy peer
set -euo pipefail

packages=(
  build-essential cmake pkg-config binutils file
  libboost-dev libeigen3-dev liblbfgspp-dev libgtest-dev libbenchmark-dev
  octave octave-dev octave-parallel gnuplot-nox
  g++-mingw-w64-x86-64 wine64
  clang libclang-rt-14-dev valgrind
  python3
)
if [ "${1:-}" = "--bench" ]; then
  # The peer of bench/bench_mstep_peer.m (never the test suite), on Debian's OpenBLAS.
  packages+=(python3-numpy python3-scipy libopenblas0-pthread)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  as_root=(sudo)
else
  echo "Tarvex needs these Debian packages; please install them as root:" >&2
  echo "  apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y "${missing[@]}"
