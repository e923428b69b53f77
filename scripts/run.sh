#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs quorled in the foreground, with its state
# under run/ in the checkout: storage in run/storage, the control socket run/quorlectl.sock, and
# the parse service on 127.0.0.1:9432. Extra arguments go to quorled. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
dir=${QUORLE_BUILD_DIR:-build}

mkdir -p run/storage
ctl=$PWD/run/quorlectl.sock
# A socket left by a daemon that was killed refuses the next start; remove it only when nothing
# answers on it.
if [ -S "$ctl" ] && ! /usr/bin/python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' "$ctl" 2>/dev/null; then
  rm -f "$ctl"
fi
echo "quorled: parse service on 127.0.0.1:9432, control socket $ctl"
echo "try: $dir/cli/quorlectl/quorlectl status --address $ctl"
exec "$dir/cli/quorled/quorled" --storage "$PWD/run/storage" --network tcp --address 127.0.0.1:9432 \
  --ctl-network unix --ctl-address "$ctl" "$@"
