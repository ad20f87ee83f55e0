#!/usr/bin/env bash
# Installs what is missing, builds the Octave module with CMake and runs the
# demo headless in octave-cli: a synthetic lag-3 system (dim 6, 3000 steps,
# fixed seed) whose transition matrix tarvex_fit fits from a perturbed start,
# a table of the iterations, gradients checked against finite differences,
# and the figure out/tarvex_demo.png.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash tools/setup.sh
cmake -S . -B out/build -DTARVEX_OUT_DIR="$root/out"
cmake --build out/build -j"$(nproc)" --target tarvex_octave

# The module directory goes in front of matlab/, whose Tarvex.m holds only the
# help text. No history file: nothing is typed, and a HOME without
# ~/.local/share makes Octave complain while exiting.
export TARVEX_ROOT="$root"
OCTAVE_HISTFILE=/dev/null octave-cli --no-gui --norc --quiet --eval "
  root = getenv('TARVEX_ROOT');
  addpath(fullfile(root, 'matlab'));
  addpath(fullfile(root, 'out'));
  tarvex_demo(fullfile(root, 'out', 'tarvex_demo.png'));"
