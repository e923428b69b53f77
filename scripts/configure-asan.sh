#!/usr/bin/env bash
# Configures the project's one sanitizer build: clang-19 with AddressSanitizer and
# UndefinedBehaviorSanitizer (QUORLE_SANITIZE=address) and libFuzzer's coverage instrumentation,
# so that the unit tests (scripts/test.d/20-asan.sh) and the fuzz targets (fuzz/run.sh) link the
# same objects and the tree is compiled under sanitizers once. clang-19, because Debian's default
# clang-14 cannot compile libstdc++ 12's <expected>.
#
#   configure-asan.sh        the directory is $QUORLE_ASAN_BUILD_DIR, default build-asan
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${QUORLE_ASAN_BUILD_DIR:-build-asan}
# libstdc++ 12's <algorithm> uses a helper that clang 19 reports as deprecated.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DQUORLE_FUZZ=ON -DQUORLE_SANITIZE=address \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -Wno-deprecated-declarations" >/dev/null
