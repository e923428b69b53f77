#!/usr/bin/env bash
# Installs every build and test dependency of quorle from Debian's packages.
# Idempotent: running it again installs nothing new.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libre2-dev libspdlog-dev libfmt-dev libcli11-dev nlohmann-json3-dev libtomlplusplus-dev
  libarchive-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  docker-registry skopeo docker.io apache2-utils openssl iproute2 tar gzip
  python3 python3-grpcio python3-protobuf
  libdw-dev
  clang libclang-rt-14-dev
  runc
  ccache
)
# Further packages, a list per area: scripts/deps.d/*.txt, one package a line, # starts a comment.
here=$(dirname "$0")
for list in "$here"/deps.d/*.txt; do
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
