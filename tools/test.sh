#!/usr/bin/env bash
# Builds everything from a clean tree and runs the whole suite through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
jobs=$(nproc)
cmake -S . -B out/build
cmake --build out/build -j"$jobs"
ctest --test-dir out/build --output-on-failure -j"$jobs"
