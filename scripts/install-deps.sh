#!/usr/bin/env bash
# Installs the dependencies of quorle from Debian's packages. Idempotent: running it again
# installs nothing new.
#
#   install-deps.sh              everything: building and running quorle, every test, fuzzing,
#                                benchmarks
#   install-deps.sh --no-tests   only what building and running quorle need (the quick start)
#
# Further packages come in lists, one package a line, "#" starts a comment:
# scripts/deps.d/<area>.txt for building and running, scripts/deps.d/tests/<area>.txt for what
# only the tests, fuzzing and the benchmarks use.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates ccache lld
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libre2-dev libspdlog-dev libfmt-dev libcli11-dev nlohmann-json3-dev libtomlplusplus-dev
  libarchive-dev libcurl4-openssl-dev libssl-dev zlib1g-dev libdw-dev prometheus-cpp-dev
  libseccomp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  docker-registry skopeo openssl curl tar gzip python3
)
here=$(dirname "$0")
lists=("$here"/deps.d/*.txt)
case ${1:-} in
  --no-tests) ;;
  "") lists+=("$here"/deps.d/tests/*.txt) ;;
  *) echo "usage: install-deps.sh [--no-tests]" >&2; exit 2 ;;
esac
for list in "${lists[@]}"; do
  [ -e "$list" ] || continue
  while read -r p _; do
    [ -n "$p" ] && packages+=("$p")
  done < <(sed 's/#.*//' "$list")
done

# A package also counts as present when an installed package provides it (a nodejs build that
# carries its own npm, for instance): installing it would replace that package.
provided=" $(dpkg-query -W -f='${db:Status-Abbrev} ${Provides}\n' 2>/dev/null |
  awk '$1 == "ii" { $1 = ""; gsub(/\([^)]*\)/, ""); gsub(/,/, " "); print }' | tr '\n' ' ') "
missing=()
for p in "${packages[@]}"; do
  [[ $provided == *" $p "* ]] && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
