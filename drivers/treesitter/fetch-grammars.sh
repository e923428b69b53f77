#!/usr/bin/env bash
# Fetches the npm packages named in a lock list (grammars.lock) and makes DEST/<package>-<version>
# the package's unpacked tree, the tarball's "package/" prefix stripped. Tarballs come through the
# download cache (scripts/download.sh), checked against the sha512 integrity value the lock
# names before anything of them is unpacked. Each tree is unpacked once per machine, beside the
# cache, in a directory named after that integrity value, and DEST/<package>-<version> is a link
# to it (the version in the path makes a build compile a new version again, whatever the files'
# times, which npm sets to 1985 in every tarball): a
# tree is complete before it is renamed into place and never changed afterwards, so every build
# directory, clone and work tree shares it, and a rebuild downloads and unpacks nothing.
#
#   fetch-grammars.sh LOCK DEST
set -euo pipefail
lock=$1 dest=$2
download=$(cd "$(dirname "$0")/../../scripts" && pwd)/download.sh

command -v curl >/dev/null || { echo "fetch-grammars: curl is missing (bash scripts/install-deps.sh installs it)" >&2; exit 1; }
trees=$("$download" dir)/trees
mkdir -p "$dest" "$trees"
work=$(mktemp -d "$trees/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
# $work/links lists the links this run made; each package is fetched and unpacked in $work/pkg.
: > "$work/links"

sed 's/#.*//' "$lock" | while read -r key package version _folder _entry integrity; do
  [ -n "$key" ] || continue
  case $package in *[!a-z0-9-]* | "") echo "fetch-grammars: bad package name '$package'" >&2; exit 1 ;; esac
  case $version in *[!0-9.]* | "") echo "fetch-grammars: bad version '$version'" >&2; exit 1 ;; esac
  case $integrity in sha512-*) ;; *) echo "fetch-grammars: bad integrity '$integrity'" >&2; exit 1 ;; esac
  # Named after the integrity value: its first 32 base64 digits, "/" written as "_".
  tree=$trees/$package-$version-$(tr '/+' '_-' <<<"${integrity#sha512-}" | cut -c1-32)
  if [ ! -f "$tree/.complete" ]; then
    echo "fetch-grammars: $package@$version" >&2
    rm -rf "${work:?}/pkg"
    mkdir "$work/pkg" "$work/pkg/unpacked"
    "$download" npm "$package@$version" "$work/pkg/package.tgz" "$integrity"
    tar -xzf "$work/pkg/package.tgz" -C "$work/pkg/unpacked" --strip-components=1 --no-same-owner --no-same-permissions
    touch "$work/pkg/unpacked/.complete"
    # Another configure may have unpacked the same tree meanwhile: keep the first.
    mv -T "$work/pkg/unpacked" "$tree" 2>/dev/null || [ -f "$tree/.complete" ]
  fi
  link=$dest/$package-$version
  if [ "$(readlink "$link" 2>/dev/null)" != "$tree" ]; then
    rm -rf "$link"
    ln -s "$tree" "$link"
  fi
  echo "$package-$version" >> "$work/links"
done
# Links of versions no longer locked, and trees unpacked here by older scripts, go.
for entry in "$dest"/*; do
  [ -e "$entry" ] || [ -L "$entry" ] || continue
  grep -qxF "${entry##*/}" "$work/links" || rm -rf "$entry"
done
