#!/usr/bin/env bash
# The committed classifier tables of lanqo are what its corpus gives, and detection on the
# held-out packages meets its accuracy targets. Fetches about 60 packages from Debian and npm
# (some 250 MB, a few minutes); training and evaluation take seconds.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${QUORLE_BUILD_DIR:-build}
# apt-get download needs the package indexes, which a machine with every package installed may
# never have fetched.
if ! apt-cache policy libc6-dev 2>/dev/null | grep -q 'Candidate: [0-9]'; then
  apt-get update -q >/dev/null
fi
lanqo/corpus/check-tables.sh "$build" "$build/lanqo-corpus"
