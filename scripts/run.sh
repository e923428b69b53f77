#!/usr/bin/env bash
# The quick start: installs what building and running quorle need, builds quorled, its clients,
# the image tool and the twelve tree-sitter drivers, builds the drivers' images, serves them from
# a local registry, and runs quorled in the foreground.
#
# Everything lives under run/ in the checkout:
#   run/images     the driver images (OCI layouts, scripts/build-driver-images.sh)
#   run/registry   a Docker registry on 127.0.0.1:$QUORLE_REGISTRY_PORT (default 5443) with TLS:
#                  a CA made for this checkout (run/registry/ca.crt), trusted the way Docker does
#                  it, in /etc/docker/certs.d/127.0.0.1:<port>/ca.crt
#   run/storage    quorled's image storage; run/quorlectl.sock its control socket
# quorled serves the parse protocol on 127.0.0.1:9432 and takes every language's driver from the
# local registry (QUORLE_DRIVER_IMAGES). Extra arguments go to quorled. Ctrl-C (also of
# "run.sh | tee log"), SIGTERM or SIGHUP stops quorled and the registry.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
bash scripts/install-deps.sh --no-tests
bash scripts/build.sh quorled quorle quorlectl quorle-mkimage quorle-drivers
dir=${QUORLE_BUILD_DIR:-build}
port=${QUORLE_REGISTRY_PORT:-5443}
host=127.0.0.1:$port
case $port in *[!0-9]* | "") echo "run.sh: QUORLE_REGISTRY_PORT must be a number" >&2; exit 2 ;; esac

echo "== building the driver images"
bash scripts/build-driver-images.sh "$dir" run/images
keys=$(sed 's/#.*//' drivers/treesitter/grammars.lock | awk 'NF && $1 != "runtime" { print $1 }')

# The registry's CA and certificate, made once per checkout (renewed when expired).
reg=$top/run/registry
mkdir -p "$reg/data"
if ! openssl x509 -checkend 86400 -noout -in "$reg/server.crt" 2>/dev/null; then
  echo "== making a CA for the local registry"
  (umask 077
   openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
     -keyout "$reg/ca.key" -out "$reg/ca.crt" -days 365 -subj "/CN=quorle local registry CA" 2>/dev/null
   openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
     -keyout "$reg/server.key" -out "$reg/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
   printf 'subjectAltName=IP:127.0.0.1\n' > "$reg/ext.cnf"
   openssl x509 -req -in "$reg/server.csr" -CA "$reg/ca.crt" -CAkey "$reg/ca.key" \
     -CAcreateserial -out "$reg/server.crt" -days 365 -extfile "$reg/ext.cnf" 2>/dev/null)
fi
certs=/etc/docker/certs.d/$host
mkdir -p "$certs"
install -m 0644 "$reg/ca.crt" "$certs/ca.crt"
cat > "$reg/config.yml" <<YAML
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $reg/data
http:
  addr: $host
  tls:
    certificate: $reg/server.crt
    key: $reg/server.key
YAML

# The registry, quorled and the playground run in the background, where a script's jobs ignore
# SIGINT: Ctrl-C reaches this script, whose handler stops them. With "run.sh | tee log", Ctrl-C
# ends tee as well, so nothing may write to the pipe before all are stopped: the handler ignores
# SIGPIPE and prints last, and quorled and the playground run with SIGPIPE ignored, so that their
# own log lines cannot kill them while they stop.
registry_pid= quorled_pid= web_pid=
# stop_process PID: SIGTERM, and SIGKILL if PID has not ended within 15 seconds. The timer is
# killed with SIGKILL: it inherits the handler's ignored SIGTERM.
stop_process() {
  kill -TERM "$1" 2>/dev/null || return 0
  sleep 15 &
  local timer=$!
  wait -n "$1" "$timer" 2>/dev/null || true
  if kill -0 "$1" 2>/dev/null; then kill -KILL "$1" 2>/dev/null || true; fi
  kill -KILL "$timer" 2>/dev/null || true
  wait "$1" "$timer" 2>/dev/null || true
}
stop() {
  trap '' INT TERM HUP PIPE
  trap - EXIT
  for pid in "$web_pid" "$quorled_pid" "$registry_pid"; do
    [ -z "$pid" ] || stop_process "$pid"
  done
  # A job started just before the signal came, whose id was not yet kept.
  for pid in $(jobs -p); do
    stop_process "$pid"
  done
  if [ -n "$registry_pid" ]; then echo "== stopped" 2>/dev/null || true; fi
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

echo "== starting the registry on $host"
docker-registry serve "$reg/config.yml" >>"$reg/registry.log" 2>&1 &
registry_pid=$!
for _ in $(seq 100); do
  curl -fsS --cacert "$reg/ca.crt" "https://$host/v2/" >/dev/null 2>&1 && break
  kill -0 "$registry_pid" 2>/dev/null || { echo "run.sh: the registry did not start:" >&2; tail -5 "$reg/registry.log" >&2; exit 1; }
  sleep 0.1
done

echo "== pushing the driver images"
overrides=""
for key in $keys; do
  names=$key
  [ "$key" = shell ] && names="shell bash"
  for name in $names; do
    skopeo copy --quiet --insecure-policy --dest-cert-dir "$certs" --format v2s2 \
      "oci:run/images/$key/layout:latest" "docker://$host/quorle/$name-driver:latest"
    overrides+="${overrides:+;}$name=docker://$host/quorle/$name-driver:latest"
  done
done

mkdir -p run/storage
ctl=$top/run/quorlectl.sock
# A socket left by a daemon that was killed refuses the next start; remove it only when nothing
# answers on it.
if [ -S "$ctl" ] && ! /usr/bin/python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' "$ctl" 2>/dev/null; then
  rm -f "$ctl"
fi
cat <<TEXT
== quorled: parse service on 127.0.0.1:9432, control socket $ctl
   parse a file:   $dir/cli/quorle/quorle parse FILE --address 127.0.0.1:9432
   pools:          $dir/cli/quorlectl/quorlectl status --address $ctl
   Ctrl-C stops quorled and the registry.
TEXT
(trap '' PIPE
 QUORLE_DRIVER_IMAGES=${QUORLE_DRIVER_IMAGES:-$overrides} exec "$dir/cli/quorled/quorled" \
   --storage "$top/run/storage" --network tcp --address 127.0.0.1:9432 \
   --ctl-network unix --ctl-address "$ctl" "$@") &
quorled_pid=$!
# The playground (quorle web) on 127.0.0.1:$QUORLE_WEB_PORT (default 8080), once quorled answers.
web_port=${QUORLE_WEB_PORT:-8080}
for _ in $(seq 300); do
  (exec 3<>/dev/tcp/127.0.0.1/9432) 2>/dev/null && break
  kill -0 "$quorled_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$quorled_pid" 2>/dev/null; then
  (trap '' PIPE
   exec "$dir/cli/quorle/quorle" web --listen "127.0.0.1:$web_port" --address 127.0.0.1:9432) &
  web_pid=$!
  echo "== playground: http://127.0.0.1:$web_port/ (open it in a browser)"
fi
wait "$quorled_pid"
