#!/usr/bin/env bash
# The committed classifier tables of lanqo are what its corpus gives, and detection on the
# held-out packages meets its accuracy targets. Fetches about 160 packages from Debian and npm
# into the download cache (see lanqo/corpus/assemble.sh) the first time; later runs fetch only
# what the registries have changed since.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${QUORLE_BUILD_DIR:-build}
# apt-get download needs the package indexes, which a machine with every package installed may
# never have fetched. (The policy is read whole: grep -q would stop reading early, and the pipe
# would then fail under pipefail.)
if [[ $(apt-cache policy libc6-dev 2>/dev/null) != *"Candidate: "[0-9]* ]]; then
  apt-get update -q >/dev/null
fi
lanqo/corpus/check-tables.sh "$build" "$build/lanqo-corpus"
