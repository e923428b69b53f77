#!/usr/bin/env bash
# Lays out the root file system of a driver image: the driver binary at /opt/driver/bin/driver,
# exactly the shared libraries it loads (at the paths the dynamic loader looks for them), and a
# manifest.toml at the top.
#
#   driver-root.sh BINARY ROOT LANGUAGE VERSION
set -euo pipefail
binary=$1 root=$2 language=$3 version=${4:-undefined}

rm -rf "$root"
mkdir -p "$root/opt/driver/bin" "$root/tmp"
install -m 0755 "$binary" "$root/opt/driver/bin/driver"

# Every library the loader resolves, and the loader itself, copied to the same path.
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

cat > "$root/manifest.toml" <<TOML
language = "$language"
version = "$version"
status = "alpha"
loss = []

[documentation]
  description = "quorle's test driver"

[runtime]
  os = "debian"
  native_version = []
  go_version = ""
TOML
