#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test. Run as root: the container,
# registry and Docker Engine tests need it. After the unit and end-to-end tests, the further
# stages in scripts/test.d/*.sh run in name order; any failure fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
ctest --test-dir "${QUORLE_BUILD_DIR:-build}" --output-on-failure
for stage in scripts/test.d/*.sh; do
  [ -e "$stage" ] || continue
  echo "== $stage"
  bash "$stage"
done
