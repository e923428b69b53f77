#!/usr/bin/env bash
# Faults under load, short form: quorle-soak runs quorled with three languages under 32 clients
# for 60 seconds while drivers are killed, pools time out, malformed and oversized messages
# arrive and the registry restarts; it fails on a request without an answer in time, a language
# not served afterwards, memory or descriptors beyond their bounds, or anything left behind
# after SIGTERM. About 90 seconds (set-up and shutdown included); needs root, docker-registry
# and skopeo (installed by install-deps.sh) and a built build/ (scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${QUORLE_BUILD_DIR:-build}
"$dir/tools/soak/quorle-soak" --duration "${QUORLE_SOAK_DURATION:-60s}" --clients 32
