#!/usr/bin/env bash
# The deployment files: the Kubernetes manifests parsed by kubectl offline and checked by our own
# schema check, the systemd unit verified, and the quorled image built, unpacked and run (a
# chroot with private mounts, storage bind-mounted as its volume) until it answers health checks.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${QUORLE_BUILD_DIR:-build}
py=/usr/bin/python3

echo "-- kubernetes manifests"
# Any kubectl parses the manifests; Debian's kubernetes-client is installed when there is none.
if ! command -v kubectl >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends kubernetes-client
fi
KUBECONFIG=/dev/null kubectl label --local -f deploy/kubernetes -o name checked=yes
$py deploy/check_manifests.py deploy/kubernetes
$py deploy/check_manifests_test.py
$py cli/quorle/testing/grpc_peer_test.py

tmp=$(mktemp -d)
upid=""
cleanup() {
  if [ -n "$upid" ] && kill -0 "$upid" 2>/dev/null; then
    for child in $(cat "/proc/$upid/task/$upid/children" 2>/dev/null); do kill -KILL "$child" || true; done
    wait "$upid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

echo "-- systemd unit"
sed "s|/usr/local/bin/quorled|$PWD/$build/cli/quorled/quorled|" deploy/systemd/quorled.service \
  > "$tmp/quorled.service"
systemd-analyze verify "$tmp/quorled.service"

echo "-- quorled image"
bash deploy/image/build.sh "$build" "$tmp/layout" test
skopeo copy -q oci:"$tmp/layout":test dir:"$tmp/blobs"
mkdir -p "$tmp/root" "$tmp/volume"
$py - "$tmp/blobs" "$tmp/root" <<'PY'
import json, subprocess, sys
blobs, root = sys.argv[1], sys.argv[2]
for layer in json.load(open(blobs + "/manifest.json"))["layers"]:
    subprocess.run(["tar", "-xzf", blobs + "/" + layer["digest"].split(":")[1], "-C", root],
                   check=True)
PY
config=$(skopeo inspect --config oci:"$tmp/layout":test)
entry=$($py -c 'import json,sys; c=json.load(sys.stdin)["config"]; print(" ".join(c["Entrypoint"]))' <<< "$config")
[ "$entry" = /usr/bin/quorled ] || { echo "image entrypoint is $entry"; exit 1; }
port=$($py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
unshare --mount --fork bash -c '
  root=$1 volume=$2 port=$3
  for d in proc sys dev; do mount --rbind "/$d" "$root/$d"; done
  mount --bind "$volume" "$root/var/lib/quorled"
  exec chroot "$root" /usr/bin/quorled --address "127.0.0.1:$port" \
    --ctl-address /run/quorled/quorlectl.sock --storage /var/lib/quorled' \
  _ "$tmp/root" "$tmp/volume" "$port" > "$tmp/quorled.log" 2>&1 &
upid=$!
if ! $py cli/quorle/testing/grpc_peer.py health "127.0.0.1:$port" SERVING ||
   ! $py cli/quorle/testing/grpc_peer.py reflect "127.0.0.1:$port" \
       quorle.sdk.v1.protocol.ProtocolService Version; then
  cat "$tmp/quorled.log"
  exit 1
fi
[ -d "$tmp/volume/containers" ] || { echo "the storage volume was not used"; exit 1; }
for child in $(cat "/proc/$upid/task/$upid/children"); do kill -TERM "$child"; done
wait "$upid"
grep -q "signal received terminated" "$tmp/quorled.log"
upid=""
echo "deploy: 1 passed, 0 failed"
