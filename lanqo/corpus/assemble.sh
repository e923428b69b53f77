#!/usr/bin/env bash
# Assembles a training corpus from Debian packages and npm packages listed in a manifest.
#
#   lanqo/corpus/assemble.sh [-m MANIFEST] [-b BUILD_DIR] OUT_DIR
#
# For each manifest row, up to N regular files of the row's package whose path matches the row's
# pattern are copied to OUT_DIR/<split>/<language>/<package>/<path in the package>: for a train
# row, files spread over the package (ordered by a hash of their paths); for a held-out row, the
# first in byte order of their paths. OUT_DIR/SOURCES.txt records each
# row's package, its version and the SHA-256 of what was fetched. Train and evaluate with
#   lanqo_train -o lanqo/data/classifier/tables.txt lanqo/corpus/samples OUT_DIR/train
#   lanqo_eval OUT_DIR/held-out
# BUILD_DIR (default "build" in the repository) must hold lanqo_corpus_select, which reads the
# files out of the downloaded packages (see members.h).
#
# Downloads are kept in the project's download cache outside the checkout, keyed by checksum
# (scripts/download.sh dir names it), and so is the last corpus assembled, keyed by the manifest,
# this script, the selecting code and the checksums of the packages. A Debian package is looked
# up in apt's signed indexes, which give its version and SHA-256; a cached file with that SHA-256
# is used as it is, any other is fetched (all missing packages in one apt-get download) and kept
# only when its SHA-256 is the index's. npm packages come through scripts/download.sh, which
# keeps them under the registry's integrity hash.
#
# Nothing from a package is trusted: members are read from the archive as a stream and only
# regular files that a row's pattern selects are written, under names rebuilt from a safe
# alphabet (symbolic links, hard links and special files never are); files above 256 KiB or
# below 256 bytes are left out, and manifest values are checked before use (a package name that
# looks like an option is refused). A row whose package cannot be fetched is reported and
# skipped; the exit status is 1 if any row failed.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
manifest=$here/manifest.txt
languages=$here/../data/languages.txt
download=$here/../../scripts/download.sh
cache=$("$download" dir)

build=$here/../../build

usage() { echo "usage: $0 [-m MANIFEST] [-b BUILD_DIR] OUT_DIR" >&2; exit 2; }
while getopts 'm:b:' opt; do
  case $opt in
    m) manifest=$OPTARG ;;
    b) build=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[[ $# -eq 1 ]] || usage
out=$1
mkdir -p -- "$out" "$cache"
out=$(cd -- "$out" && pwd)
select=$(cd -- "$build" && pwd)/lanqo_corpus_select
[[ -x $select ]] || { echo "$0: $select is missing: build it first" >&2; exit 2; }
# A second run starts afresh: files left from an older manifest would change the tables.
rm -rf -- "$out/train" "$out/held-out"

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

failed=0
sources=$out/SOURCES.txt
: > "$sources"

# Pass 1: check every row; remember the good ones and what each package must give.
rows=()                  # "source<TAB>package<TAB>pattern<TAB>language<TAB>limit<TAB>split<TAB>where"
declare -A split_of      # source:package -> its split
declare -A patterns_of   # source:package -> its rows' patterns, one a line
debs=()                  # distinct Debian packages, in manifest order
row=0
while IFS=$'\t' read -r source package pattern language limit split rest ||
  [[ -n ${source:-} ]]; do
  row=$((row + 1))
  [[ -z $source || $source == \#* ]] && continue
  where="$manifest row $row"
  if [[ -n ${rest:-} || -z ${split:-} ]]; then
    echo "$where: want 6 tab-separated fields" >&2; failed=1; continue
  fi
  case $source in
    deb) name_re='^[a-z0-9][a-z0-9+.-]+$' ;;
    npm) name_re='^(@[a-z0-9][a-z0-9._-]*/)?[a-z0-9][a-z0-9._-]*@[0-9A-Za-z.+-]+$' ;;
    *) echo "$where: unknown source \"$source\"" >&2; failed=1; continue ;;
  esac
  if ! [[ $package =~ $name_re ]]; then
    echo "$where: bad package name \"$package\"" >&2; failed=1; continue
  fi
  if ! grep -qxF -- "$language" "$languages"; then
    echo "$where: \"$language\" is not a canonical language name" >&2; failed=1; continue
  fi
  if ! [[ $limit =~ ^[1-9][0-9]{0,3}$ ]]; then
    echo "$where: bad file limit \"$limit\"" >&2; failed=1; continue
  fi
  if [[ $split != train && $split != held-out ]]; then
    echo "$where: bad split \"$split\"" >&2; failed=1; continue
  fi
  if [[ $pattern == *$'\n'* || $pattern == -* ]]; then
    echo "$where: bad pattern \"$pattern\"" >&2; failed=1; continue
  fi
  key=$source:$package
  if [[ ${split_of[$key]:-$split} != "$split" ]]; then
    echo "$where: $package is in both splits" >&2; failed=1; continue
  fi
  if [[ -z ${split_of[$key]:-} && $source == deb ]]; then debs+=("$package"); fi
  split_of[$key]=$split
  patterns_of[$key]+=$pattern$'\n'
  rows+=("$source"$'\t'"$package"$'\t'"$pattern"$'\t'"$language"$'\t'"$limit"$'\t'"$split"$'\t'"$where")
done < "$manifest"

# Pass 2: the Debian packages. apt's indexes name the version and SHA-256 of each.
declare -A deb_version deb_sha
if ((${#debs[@]})); then
  while IFS=$'\t' read -r package version sha; do
    # The first record of a package is its candidate version.
    [[ -n ${deb_sha[$package]:-} ]] && continue
    deb_version[$package]=$version
    deb_sha[$package]=$sha
  done < <(apt-cache show --no-all-versions -- "${debs[@]}" 2>/dev/null |
    awk -F': ' '/^Package: /{p=$2} /^Version: /{v=$2} /^SHA256: /{print p "\t" v "\t" $2}')
fi
# A corpus assembled before from the same manifest, script and packages is taken from the cache
# as it is: assembling is deterministic, and unpacking every package again takes minutes.
corpus_key=$({
  cat -- "$manifest" "${BASH_SOURCE[0]}" "$here/members.h" "$here/members.cc" "$here/select.cc"
  for package in "${debs[@]}"; do echo "$package ${deb_sha[$package]:-}"; done
} | sha256sum | cut -d' ' -f1)
corpora=$cache/lanqo-corpus
if [[ $failed == 0 && -f $corpora/$corpus_key/done ]]; then
  cp -a -- "$corpora/$corpus_key/train" "$corpora/$corpus_key/held-out" "$out/"
  cp -- "$corpora/$corpus_key/SOURCES.txt" "$sources"
  echo "corpus $corpus_key taken from $corpora" >&2
  exit 0
fi

cached() { [[ -f $cache/$1 ]] && [[ $(sha256sum -- "$cache/$1" | cut -d' ' -f1) == "$1" ]]; }
wanted=()
for package in "${debs[@]}"; do
  sha=${deb_sha[$package]:-}
  if [[ -z $sha ]]; then continue; fi
  cached "$sha" || wanted+=("$package=${deb_version[$package]}")
done
if ((${#wanted[@]})); then
  mkdir -p "$work/dl"
  echo "fetching ${#wanted[@]} Debian packages" >&2
  (cd "$work/dl" && apt-get download -q -- "${wanted[@]}" >/dev/null) ||
    echo "apt-get download failed for some of: ${wanted[*]}" >&2
  for file in "$work"/dl/*.deb; do
    [[ -f $file ]] || continue
    sha=$(sha256sum -- "$file" | cut -d' ' -f1)
    # Kept only under the checksum the signed index gave for one of the packages.
    for package in "${debs[@]}"; do
      if [[ ${deb_sha[$package]:-} == "$sha" ]]; then
        mv -- "$file" "$cache/$sha.tmp.$$" && mv -- "$cache/$sha.tmp.$$" "$cache/$sha"
        break
      fi
    done
  done
fi

# Pass 3: npm packages, each fetched once through the download cache.
declare -A npm_file npm_sha
for entry in "${rows[@]}"; do
  IFS=$'\t' read -r source package _ <<<"$entry"
  [[ $source == npm && -z ${npm_file[$package]+set} ]] || continue
  npm_file[$package]=
  file=$work/npm-${package//[^A-Za-z0-9._-]/_}.tgz
  "$download" npm "$package" "$file" || continue
  npm_file[$package]=$file
  npm_sha[$package]=$(sha256sum -- "$file" | cut -d' ' -f1)
done

# Pass 4: each row's files, read straight out of the downloads by lanqo_corpus_select, which
# reads every package once for all its rows.
selected=()  # the rows handed to lanqo_corpus_select: "row<TAB>version sha256"
: > "$work/select"
for i in "${!rows[@]}"; do
  IFS=$'\t' read -r source package pattern language limit split where <<<"${rows[$i]}"
  if [[ $source == deb ]]; then
    file=${deb_sha[$package]:+$cache/${deb_sha[$package]}}
    info="${deb_version[$package]:-} ${deb_sha[$package]:-}"
  else
    file=${npm_file[$package]:-}
    info="${package##*@} ${npm_sha[$package]:-}"
  fi
  if [[ -z $file || ! -f $file ]]; then
    echo "$where: cannot fetch $source package $package" >&2; failed=1; continue
  fi
  selected+=("$i"$'\t'"$info")
  # Training takes files spread over each package; the held-out split keeps the first ones, so
  # that what it measures does not move with the choice.
  order=first
  [[ $split == train ]] && order=spread
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$file" "$limit" "$order" "$pattern" "$language" \
    "$out/$split/$language/${package//[^A-Za-z0-9._-]/_}" >> "$work/select"
done
"$select" < "$work/select" > "$work/written" || failed=1
exec 3< "$work/written"
for entry in "${selected[@]}"; do
  IFS=$'\t' read -r i info <<<"$entry"
  IFS=$'\t' read -r source package pattern language limit split where <<<"${rows[$i]}"
  IFS= read -r written <&3 || written="error: no answer"
  if [[ $written != [0-9]* ]]; then
    echo "$where: $written" >&2; failed=1; continue
  fi
  printf '%s\t%s\t%s\t%s\t%d files\t%s\n' "$source" "$package" "$info" "$language" "$written" \
    "$split" >> "$sources"
  echo "$package: $written files of $language ($split)" >&2
  [[ $written -gt 0 ]] || { echo "$where: no file matches \"$pattern\"" >&2; failed=1; }
done
exec 3<&-
if [[ $failed == 0 ]]; then
  # One corpus is kept: the one just assembled, put in place by a rename.
  mkdir -p -- "$corpora"
  find "$corpora" -mindepth 1 -maxdepth 1 -exec rm -rf -- {} +
  keep=$corpora/$corpus_key.tmp.$$
  mkdir -p -- "$keep"
  cp -a -- "$out/train" "$out/held-out" "$sources" "$keep/" && touch "$keep/done" &&
    mv -- "$keep" "$corpora/$corpus_key" || rm -rf -- "$keep"
fi
exit $failed
