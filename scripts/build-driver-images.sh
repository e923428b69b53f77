#!/usr/bin/env bash
# Builds the image of every tree-sitter driver as an OCI image layout tagged "latest":
#   OUT/<key>/root     the image's root file system (scripts/driver-root.sh)
#   OUT/<key>/layout   the OCI layout (quorle-mkimage), to push with
#                      skopeo copy oci:OUT/<key>/layout:latest docker://HOST/quorle/<key>-driver:latest
# The drivers and quorle-mkimage must be built in BUILD_DIR. The languages are those of
# drivers/treesitter/grammars.lock (the shell driver's image also serves as bash). Images are
# built $QUORLE_JOBS at a time (default: the number of CPUs).
#
#   build-driver-images.sh [BUILD_DIR [OUT]]      (defaults: build, BUILD_DIR/driver-images)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$here/build}")
out=${2:-$build/driver-images}
mkdir -p "$out"
out=$(realpath "$out")
mkimage=$build/tools/mkimage/quorle-mkimage
[ -x "$mkimage" ] || { echo "build-driver-images: $mkimage is missing; build quorle-mkimage first" >&2; exit 1; }

runtime_version=$(awk '$1 == "runtime" { print $3 }' "$here/drivers/treesitter/grammars.lock")
created=$(date -u +%Y-%m-%dT%H:%M:%SZ)
# image KEY PACKAGE VERSION: the root and the layout of one driver's image.
image() {
  local key=$1 package=$2 version=$3
  local binary=$build/drivers/treesitter/quorle-driver-$key
  [ -x "$binary" ] || { echo "build-driver-images: $binary is missing; build quorle-drivers first" >&2; return 1; }
  DRIVER_STATUS=beta DRIVER_LOSS="formatting punctuation" \
    bash "$here/scripts/driver-root.sh" "$binary" "$out/$key/root" "$key" "$version" \
    "quorle's $key driver on the tree-sitter grammar $package $version" \
    "tree-sitter $runtime_version"
  rm -rf "$out/$key/layout"
  "$mkimage" --output "$out/$key/layout" --tag latest --created "$created" \
    --label "org.quorle.language=$key" "$out/$key/root" >/dev/null
  echo "$key: $out/$key/layout"
}

jobs=${QUORLE_JOBS:-$(nproc)}
running=0 failed=0
while read -r key package version _; do
  if ((running >= jobs)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  image "$key" "$package" "$version" &
  running=$((running + 1))
done < <(sed 's/#.*//' "$here/drivers/treesitter/grammars.lock" | awk 'NF && $1 != "runtime"')
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
