#!/usr/bin/env bash
# Lays out the root file system of a driver image: the driver binary at /opt/driver/bin/driver,
# exactly the shared libraries it loads (at the paths the dynamic loader looks for them), and a
# manifest.toml at the top.
#
#   driver-root.sh BINARY ROOT LANGUAGE [VERSION [DESCRIPTION [NATIVE_VERSION...]]]
#
# The manifest's build time is now (UTC), its status $DRIVER_STATUS (default "alpha"), what its
# trees lose $DRIVER_LOSS (space-separated, default none), and the toolchain the version of g++.
set -euo pipefail
binary=$1 root=$2 language=$3 version=${4:-undefined} description=${5:-"quorle's test driver"}
shift $(($# < 5 ? $# : 5))
native=("$@")

# A TOML basic string: backslashes and double quotes escaped.
toml_string() {
  local s=${1//\\/\\\\}
  printf '"%s"' "${s//\"/\\\"}"
}
toml_list() {
  local out="" sep=""
  for item in "$@"; do
    out+="$sep$(toml_string "$item")"
    sep=", "
  done
  printf '[%s]' "$out"
}

rm -rf "$root"
mkdir -p "$root/opt/driver/bin" "$root/tmp"
install -m 0755 "$binary" "$root/opt/driver/bin/driver"
# Debug information stays in the build tree; the image carries what runs.
strip --strip-debug "$root/opt/driver/bin/driver"

# Every library the loader resolves, and the loader itself, copied to the same path.
bash "$(dirname "$0")/copy-shared-libs.sh" "$binary" "$root"

read -r -a loss <<< "${DRIVER_LOSS:-}"
toolchain=$(g++ -dumpfullversion 2>/dev/null || echo unknown)
cat > "$root/manifest.toml" <<TOML
language = $(toml_string "$language")
version = $(toml_string "$version")
build = $(date -u +%Y-%m-%dT%H:%M:%SZ)
status = $(toml_string "${DRIVER_STATUS:-alpha}")
loss = $(toml_list ${loss[@]+"${loss[@]}"})

[documentation]
  description = $(toml_string "$description")

[runtime]
  os = "debian"
  native_version = $(toml_list ${native[@]+"${native[@]}"})
  toolchain_version = $(toml_string "$toolchain")
TOML
