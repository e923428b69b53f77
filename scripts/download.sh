#!/usr/bin/env bash
# The download cache: npm packages are kept on the machine under the checksum their registry
# publishes for them, so that a second run fetches nothing and every clone and work tree of the
# project shares one copy.
#
#   download.sh npm NAME@VERSION OUT [INTEGRITY]    an npm package tarball; INTEGRITY is the
#                                                   "sha512-<base64>" value when the caller pins it
#   download.sh dir                                 prints the cache directory
#
# OUT receives a copy of the file; the cache itself is never handed out. The cache directory is
# $QUORLE_DOWNLOAD_CACHE, else /var/cache/quorle/downloads, else (when that cannot be written)
# ${XDG_CACHE_HOME:-~/.cache}/quorle/downloads (lanqo/corpus/assemble.sh keeps its Debian
# packages there too). This script keeps
#   sha512/<hex>          the tarballs, named by their checksum
#   npm/<name@version>    the integrity value npm gave for a version the caller did not pin (npm
#                         never changes the contents of a published version)
# The key is known before anything is fetched: from the caller or from npm/. Every copy handed out
# is checked against its key; a cached file that no longer matches is fetched again, and a fetched
# file that does not match is refused. A tarball whose key is known is fetched with curl from the
# registry ($npm_config_registry, as npm reads it; by default registry.npmjs.org), so that building
# the drivers, whose packages are all pinned, needs no npm; only a version never fetched before
# and not pinned needs npm (npm pack, which checks the tarball against its registry's value).
# Concurrent runs are safe: each fetches into a private directory and renames the checked file
# into place.
set -euo pipefail

usage() {
  echo "usage: download.sh npm NAME@VERSION OUT [INTEGRITY] | dir" >&2
  exit 2
}

cache_dir() {
  if [[ -n ${QUORLE_DOWNLOAD_CACHE:-} ]]; then
    echo "$QUORLE_DOWNLOAD_CACHE"
  elif mkdir -p /var/cache/quorle/downloads 2>/dev/null && [[ -w /var/cache/quorle/downloads ]]; then
    echo /var/cache/quorle/downloads
  else
    echo "${XDG_CACHE_HOME:-$HOME/.cache}/quorle/downloads"
  fi
}

# tarball_url NAME@VERSION: where the registry keeps that version's tarball (what npm pack fetches).
tarball_url() {
  local name=${1%@*} version=${1##*@}
  local registry=${npm_config_registry:-https://registry.npmjs.org/}
  echo "${registry%/}/$name/-/${name##*/}-$version.tgz"
}

# sha512 FILE: the hexadecimal SHA-512 of FILE.
sha512() { sha512sum -- "$1" | cut -d' ' -f1; }

# fetch COMMAND...: runs COMMAND in a new scratch directory; prints the one file it made there.
fetch() {
  local dir
  dir=$(mktemp -d "$scratch/fetch.XXXXXX")
  (cd -- "$dir" && "$@" >/dev/null) || { echo "download: '$*' failed" >&2; return 1; }
  local files=("$dir"/*)
  if [[ ${#files[@]} -ne 1 || ! -f ${files[0]} ]]; then
    echo "download: '$*' did not leave exactly one file" >&2
    return 1
  fi
  echo "${files[0]}"
}

# keep HEX FILE: moves the checked FILE into the cache as sha512/HEX.
keep() {
  mkdir -p -- "$cache/sha512"
  mv -f -- "$2" "$cache/sha512/$1"
}

# take HEX OUT FETCH...: copies the cached file sha512/HEX to OUT and checks the copy; when the
# file is missing or no longer matches, runs FETCH (see fetch), checks what it fetched and keeps
# that in the cache.
take() {
  local hex=$1 out=$2
  shift 2
  local cached=$cache/sha512/$hex
  if [[ -f $cached ]]; then
    cp -- "$cached" "$out"
    if [[ $(sha512 "$out") == "$hex" ]]; then return 0; fi
    echo "download: $cached no longer matches its checksum; fetching it again" >&2
    rm -f -- "$cached" "$out"
  fi
  local file actual
  file=$(fetch "$@")
  actual=$(sha512 "$file")
  if [[ $actual != "$hex" ]]; then
    echo "download: ${*: -1}: sha512 $actual, expected $hex" >&2
    return 1
  fi
  cp -- "$file" "$out"
  keep "$hex" "$file"
}

cache=$(cache_dir)
[[ ${1:-} == dir ]] && { echo "$cache"; exit 0; }
# Scratch space beside the cache, so that keeping a file is a rename within one file system.
mkdir -p -- "$cache/tmp" || { echo "download: cannot create $cache (set QUORLE_DOWNLOAD_CACHE)" >&2; exit 1; }
scratch=$(mktemp -d "$cache/tmp/run.XXXXXX")
trap 'rm -rf -- "$scratch"' EXIT

case ${1:-} in
  npm)
    [[ $# -eq 3 || $# -eq 4 ]] || usage
    spec=$2 out=$3 integrity=${4:-}
    if ! [[ $spec =~ ^(@[a-z0-9][a-z0-9._-]*/)?[a-z0-9][a-z0-9._-]*@[0-9A-Za-z.+-]+$ ]]; then
      echo "download: bad npm package \"$spec\" (want name@version)" >&2
      exit 1
    fi
    index=$cache/npm/${spec//\//%2f}
    if [[ -z $integrity && -f $index ]]; then integrity=$(<"$index"); fi
    if [[ -z $integrity ]]; then
      # Neither pinned nor fetched before: npm checks the tarball against its registry's value,
      # which is recorded here for the next runs.
      command -v npm >/dev/null ||
        { echo "download: $spec is not pinned and was never fetched here: that needs npm" >&2; exit 1; }
      file=$(fetch npm pack --silent --ignore-scripts -- "$spec")
      integrity=sha512-$(openssl dgst -sha512 -binary "$file" | base64 -w0)
      keep "$(sha512 "$file")" "$file"
      mkdir -p -- "$cache/npm"
      echo "$integrity" > "$scratch/index"
      mv -f -- "$scratch/index" "$index"
    fi
    [[ $integrity =~ ^sha512-[A-Za-z0-9+/]{86}==$ ]] || { echo "download: bad integrity value \"$integrity\"" >&2; exit 1; }
    take "$(base64 -d <<<"${integrity#sha512-}" | od -An -vtx1 | tr -d ' \n')" "$out" \
      curl -fsSL --retry 3 -o package.tgz "$(tarball_url "$spec")"
    ;;
  *) usage ;;
esac
