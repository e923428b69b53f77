#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test. Run as root: the container,
# registry and Docker Engine tests need it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
ctest --test-dir "${QUORLE_BUILD_DIR:-build}" --output-on-failure
