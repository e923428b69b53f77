#!/usr/bin/env bash
# Builds an OCI image of quorled itself with the project's image tool.
#
#   deploy/image/build.sh BUILD_DIR OUTPUT_LAYOUT [TAG]
#
# The image holds /usr/bin/quorled with exactly the shared libraries it loads, the system's CA
# certificates (registries are reached over TLS), and empty /var/lib/quorled (the storage: mount a
# volume there so driver images survive restarts), /run/quorled, /tmp and /etc/docker/certs.d (for
# a registry's own CA). It starts quorled with its parse service on 0.0.0.0:9432 and its metrics
# on 0.0.0.0:9102. It must run privileged: quorled makes namespaces, mounts and cgroups for its
# drivers. Push it with: skopeo copy oci:OUTPUT_LAYOUT:TAG docker://REGISTRY/quorle/quorled:TAG
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_DIR OUTPUT_LAYOUT [TAG]" >&2
  exit 2
fi
build=$1 out=$2 tag=${3:-latest}
binary=$build/cli/quorled/quorled
mkimage=$build/tools/mkimage/quorle-mkimage
for f in "$binary" "$mkimage"; do
  [ -x "$f" ] || { echo "$0: $f is missing: build it first" >&2; exit 1; }
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/usr/bin" "$root/var/lib/quorled" "$root/run/quorled" "$root/tmp" \
  "$root/etc/docker/certs.d" "$root/etc/ssl/certs" "$root/proc" "$root/sys" "$root/dev"
chmod 1777 "$root/tmp"
install -m 0755 "$binary" "$root/usr/bin/quorled"
strip --strip-debug "$root/usr/bin/quorled"
# Every library the loader resolves, and the loader itself, at the same path.
bash "$(dirname "$0")/../../scripts/copy-shared-libs.sh" "$binary" "$root"
cp -L /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
# Name lookups for registries go through the files and DNS modules of the C library.
for lib in /lib/x86_64-linux-gnu/libnss_dns.so.2 /lib/x86_64-linux-gnu/libnss_files.so.2 \
           /lib/x86_64-linux-gnu/libresolv.so.2; do
  [ -e "$lib" ] && cp -L "$lib" "$root$lib"
done
printf 'hosts: files dns\n' > "$root/etc/nsswitch.conf"

"$mkimage" --output "$out" --tag "$tag" \
  --entrypoint /usr/bin/quorled \
  --cmd --address --cmd 0.0.0.0:9432 \
  --cmd --ctl-address --cmd /run/quorled/quorlectl.sock \
  --cmd --storage --cmd /var/lib/quorled \
  --cmd --metrics-address --cmd 0.0.0.0:9102 \
  --label org.opencontainers.image.title=quorled \
  --label org.opencontainers.image.description="quorle parsing daemon (run privileged)" \
  "$root"
echo "quorled image written to $out (tag $tag)"
