#!/usr/bin/env bash
# fetch-grammars.sh on a machine that has not unpacked the packages yet, then again: every locked
# package ends as a link to its complete tree, links of versions no longer locked go, and the
# second run unpacks nothing. The tarballs are copied from this machine's download cache (the
# build's configure put them there), so the test needs no network.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
download=$here/../../scripts/download.sh
machine_cache=$("$download" dir)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Three small packages of the real lock, so that more than one is fetched in one run.
lock=$tmp/grammars.lock
grep -E '^(go|javascript|java) ' "$here/grammars.lock" > "$lock"
[ "$(wc -l < "$lock")" -eq 3 ] || fail "the lock does not have the three packages"

export QUORLE_DOWNLOAD_CACHE=$tmp/cache
mkdir -p "$QUORLE_DOWNLOAD_CACHE/sha512"
while read -r _key _package _version _folder _entry integrity; do
  hex=$(base64 -d <<<"${integrity#sha512-}" | od -An -v -tx1 | tr -d ' \n')
  cp "$machine_cache/sha512/$hex" "$QUORLE_DOWNLOAD_CACHE/sha512/$hex" ||
    fail "the tarball of $integrity is not in $machine_cache"
done < "$lock"

dest=$tmp/packages
mkdir -p "$dest/tree-sitter-go-0.1.0" "$tmp/elsewhere"
ln -s "$tmp/elsewhere" "$dest/tree-sitter-java-0.0.1"

check() {
  local n=0
  while read -r _key package version folder _entry _integrity; do
    local link=$dest/$package-$version
    [ -L "$link" ] || fail "$link is not a link"
    case $(readlink "$link") in "$QUORLE_DOWNLOAD_CACHE/trees/"*) ;; *) fail "$link points outside the cache" ;; esac
    [ -f "$link/.complete" ] || fail "$link is not a complete tree"
    [ -d "$link/$folder" ] || fail "$link has no $folder"
    n=$((n + 1))
  done < "$lock"
  [ "$(ls -A "$dest" | wc -l)" -eq "$n" ] || fail "$dest holds more than the locked packages: $(ls -A "$dest")"
  if compgen -G "$QUORLE_DOWNLOAD_CACHE/trees/.fetch.*" >/dev/null; then fail "a scratch directory was left"; fi
}

bash "$here/fetch-grammars.sh" "$lock" "$dest" 2> "$tmp/first.log" || { cat "$tmp/first.log" >&2; fail "first run"; }
[ "$(grep -c '^fetch-grammars: ' "$tmp/first.log")" -eq 3 ] || fail "the first run did not unpack three packages"
check
bash "$here/fetch-grammars.sh" "$lock" "$dest" 2> "$tmp/second.log" || { cat "$tmp/second.log" >&2; fail "second run"; }
[ ! -s "$tmp/second.log" ] || fail "the second run unpacked again: $(cat "$tmp/second.log")"
check
[ -d "$tmp/elsewhere" ] || fail "removing a stale link removed what it pointed to"
echo "ok"
