#!/usr/bin/env bash
# Fuzzing, short form: runs each libFuzzer target for 60 seconds, two at a time, starting from the
# committed seeds. The targets live in the project's one sanitizer build (clang-19, ASan + UBSan,
# build-asan), whose libraries the previous stage built for the unit tests: only the targets'
# own sources are compiled here. Any crash, leak, sanitizer report or failed check fails the
# stage. About 5 minutes on a 2-core machine, nearly all of it the nine runs.
set -euo pipefail
cd "$(dirname "$0")/../.."
QUORLE_FUZZ_JOBS=2 bash fuzz/run.sh "${QUORLE_FUZZ_SECONDS:-60}"
