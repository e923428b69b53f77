#!/bin/bash -e
# Copies a directory tree to a dated snapshot with hard links to the previous
# snapshot, and keeps only the newest $KEEP snapshots.
set -o pipefail

SOURCE=${1:?usage: backup.sh SOURCE DEST [KEEP]}
DEST=${2:?usage: backup.sh SOURCE DEST [KEEP]}
KEEP=${3:-14}
STAMP=$(date -u +%Y-%m-%dT%H%M%SZ)
LOCK="$DEST/.lock"

log() { printf '%s backup: %s\n' "$(date -u +%H:%M:%S)" "$*" >&2; }

if [[ ! -d $SOURCE ]]; then
  log "no such directory: $SOURCE"
  exit 1
fi
mkdir -p "$DEST"

exec 9>"$LOCK"
if ! flock -n 9; then
  log "another backup is running"
  exit 75
fi

latest=$(find "$DEST" -mindepth 1 -maxdepth 1 -type d -name '20*' | sort | tail -n 1)
target="$DEST/$STAMP"
partial="$target.partial"
trap 'rm -rf -- "$partial"' EXIT

args=(-a --delete --numeric-ids)
if [[ -n $latest ]]; then
  args+=(--link-dest="$latest")
  log "linking against $(basename "$latest")"
fi
rsync "${args[@]}" -- "$SOURCE/" "$partial/"
mv -- "$partial" "$target"
trap - EXIT
log "snapshot $STAMP done ($(du -sh "$target" | cut -f1))"

count=0
while read -r dir; do
  count=$((count + 1))
  if ((count > KEEP)); then
    log "removing old snapshot $(basename "$dir")"
    rm -rf -- "$dir"
  fi
done < <(find "$DEST" -mindepth 1 -maxdepth 1 -type d -name '20*' | sort -r)
