#!/usr/bin/env bash
# Configures quorle in build/ (or $QUORLE_BUILD_DIR) and builds the given targets, by default
# everything but the benchmarks (bench/run.sh builds those).
#
#   build.sh [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${QUORLE_BUILD_DIR:-build}
cmake -S . -B "$dir" -G Ninja >/dev/null
ninja -C "$dir" "$@"
