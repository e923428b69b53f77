#!/usr/bin/env bash
# Rotates and compresses log files, keeping a fixed number of old copies.
set -euo pipefail

readonly KEEP="${KEEP:-7}"
LOG_DIR="${1:-/var/log/myapp}"
declare -a rotated=()
verbose=0

usage() {
  echo "usage: $(basename "$0") [-v] [DIR]" >&2
  exit 2
}

log() {
  if [[ $verbose -eq 1 ]]; then
    printf '%s %s\n' "$(date +%H:%M:%S)" "$*"
  fi
}

# Moves name.N to name.N+1, from the oldest down, dropping the ones past KEEP.
shift_copies() {
  local base="$1"
  local n
  for ((n = KEEP - 1; n >= 1; n--)); do
    if [ -f "${base}.${n}.gz" ]; then
      mv -f "${base}.${n}.gz" "${base}.$((n + 1)).gz"
    fi
  done
  rm -f "${base}.$((KEEP + 1)).gz"
}

rotate() {
  local file=$1
  local size
  size=$(stat -c %s "$file")
  if (( size == 0 )); then
    log "skip empty $file"
    return 0
  fi
  shift_copies "$file"
  cp -p "$file" "${file}.1" && : > "$file"
  gzip -9 "${file}.1"
  rotated+=("$file")
  log "rotated $file ($size bytes)"
}

while getopts ":v" option; do
  case $option in
    v) verbose=1 ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))

if [[ ! -d $LOG_DIR ]]; then
  echo "no such directory: $LOG_DIR" >&2
  exit 1
fi

count=0
for file in "$LOG_DIR"/*.log; do
  [ -e "$file" ] || continue
  rotate "$file"
  count=$((count + 1))
done

total=0
while read -r line; do
  total=$(( total + ${#line} ))
done < <(printf '%s\n' "${rotated[@]:-}")

until [ "$count" -le "$KEEP" ]; do
  count=$((count - KEEP))
done

cat <<REPORT
rotated: ${#rotated[@]} file(s) in $LOG_DIR
characters of names: $total
REPORT

if [ "${#rotated[@]}" -gt 0 ]; then
  logger -t rotate "rotated ${rotated[*]}" || true
else
  echo "nothing to rotate" | tee -a /dev/null
fi
