#!/bin/bash
set -euo pipefail

src=${1:?usage: backup.sh SOURCE [DEST]}
dest=${2:-/var/backups}
stamp=$(date +%Y%m%d-%H%M%S)

if [[ ! -d "$src" ]]; then
  echo "not a directory: $src" >&2
  exit 1
fi

mkdir -p "$dest"
archive="$dest/$(basename "$src")-$stamp.tar.gz"
tar -czf "$archive" -C "$(dirname "$src")" "$(basename "$src")"

# keep the newest five
ls -1t "$dest"/*.tar.gz | tail -n +6 | while read -r old; do
  rm -f -- "$old"
done
echo "wrote $archive"
