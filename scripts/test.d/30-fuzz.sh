#!/usr/bin/env bash
# Fuzzing, short form: builds the libFuzzer targets (clang-19, ASan + UBSan, in build-fuzz) and
# runs each for 60 seconds, two at a time, starting from the committed seeds. Any crash, leak,
# sanitizer report or failed check fails the stage. About 12 minutes on a 2-core machine: 7 for
# the build, 5 for the nine runs.
set -euo pipefail
cd "$(dirname "$0")/../.."
QUORLE_FUZZ_JOBS=2 bash fuzz/run.sh "${QUORLE_FUZZ_SECONDS:-60}"
