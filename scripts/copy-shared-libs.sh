#!/usr/bin/env bash
# Copies into ROOT every shared library the dynamic loader resolves for BINARY, and the loader
# itself, each at the same path it has on this machine, so the binary runs with ROOT as its root.
#
#   copy-shared-libs.sh BINARY ROOT
set -euo pipefail
binary=$1 root=$2
ldd "$binary" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' | sort -u |
while read -r lib; do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
# The loader is reached through /lib64 on x86-64.
if [ -e "$root/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2" ] && [ ! -e "$root/lib64/ld-linux-x86-64.so.2" ]; then
  mkdir -p "$root/lib64"
  ln -s ../lib/x86_64-linux-gnu/ld-linux-x86-64.so.2 "$root/lib64/ld-linux-x86-64.so.2"
fi
