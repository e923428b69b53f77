#!/usr/bin/env bash
# Installs the dependencies and builds everything: the main job until the daemon can be started.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
