#!/usr/bin/env bash
# Fetches the npm packages named in a lock list (grammars.lock) and unpacks each into
# DEST/<package>/, the tarball's "package/" prefix stripped. A package already unpacked with the
# integrity value the lock names is left alone, so a rebuild downloads nothing. Every tarball is
# checked against its sha512 integrity value before anything of it is unpacked.
#
#   fetch-grammars.sh LOCK DEST
set -euo pipefail
lock=$1 dest=$2

command -v npm >/dev/null || { echo "fetch-grammars: npm is missing (bash scripts/install-deps.sh installs it)" >&2; exit 1; }
mkdir -p "$dest"
work=$(mktemp -d "$dest/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT

sed 's/#.*//' "$lock" | while read -r key package version _folder _entry integrity; do
  [ -n "$key" ] || continue
  case $package in *[!a-z0-9-]* | "") echo "fetch-grammars: bad package name '$package'" >&2; exit 1 ;; esac
  case $version in *[!0-9.]* | "") echo "fetch-grammars: bad version '$version'" >&2; exit 1 ;; esac
  stamp=$dest/$package/.integrity
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$integrity" ]; then
    continue
  fi
  echo "fetch-grammars: $package@$version" >&2
  rm -rf "${work:?}"/*
  (cd "$work" && npm pack --prefer-offline --silent --ignore-scripts "$package@$version" >/dev/null)
  tarball=$work/$package-$version.tgz
  [ -f "$tarball" ] || { echo "fetch-grammars: npm did not produce $tarball" >&2; exit 1; }
  actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [ "$actual" != "$integrity" ]; then
    echo "fetch-grammars: $package@$version: integrity $actual, expected $integrity" >&2
    exit 1
  fi
  mkdir "$work/unpacked"
  tar -xzf "$tarball" -C "$work/unpacked" --strip-components=1 --no-same-owner --no-same-permissions
  rm -rf "${dest:?}/$package"
  mv "$work/unpacked" "$dest/$package"
  echo "$integrity" > "$stamp"
done
