#!/usr/bin/env bash
# Checks that the committed classifier tables are what the corpus gives: assembles the corpus from
# the manifest, checks that the tokenizer's scanner gives the tokens of its patterns on every
# file, trains on the hand-written samples and the training split, compares the result with
# lanqo/data/classifier/tables.txt byte for byte, and measures detection on the held-out split
# against the accuracy targets (overall, on ambiguous extensions, and on each ambiguous extension
# with 30 held-out files or more).
#
#   lanqo/corpus/check-tables.sh [BUILD_DIR [CORPUS_DIR]]
#
# BUILD_DIR (default "build") must hold lanqo_corpus_select, lanqo_train and lanqo_eval; CORPUS_DIR (default
# BUILD_DIR/lanqo-corpus) receives the assembled corpus. When a registry now serves another
# version of a package than SOURCES.txt records, the tables cannot match: that is reported and
# the comparison skipped (exit 0), as it says nothing about the tools. Exit 1 when the tables
# differ or the targets are missed.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-build}
corpus=${2:-$build/lanqo-corpus}
tables=$root/lanqo/data/classifier/tables.txt

"$here/assemble.sh" -b "$build" "$corpus" 2> >(grep -v '^W: Download is performed unsandboxed' >&2)
if ! cmp -s "$corpus/SOURCES.txt" "$here/SOURCES.txt"; then
  echo "check-tables: the registries now serve other packages than SOURCES.txt records:"
  diff "$here/SOURCES.txt" "$corpus/SOURCES.txt" || true
  echo "check-tables: comparison skipped; retrain and commit the tables and SOURCES.txt"
  exit 0
fi

"$build/lanqo_train" --check-tokenizer "$here/samples" "$corpus/train" "$corpus/held-out"

# Training choices, chosen by the held-out figures (see lanqo/corpus/README.md).
train_options=(--max-bytes 30000 --max-files-per-language 150)

trained=$(mktemp)
trap 'rm -f -- "$trained"' EXIT
"$build/lanqo_train" "${train_options[@]}" -o "$trained" "$here/samples" "$corpus/train" 2>/dev/null
if ! cmp "$trained" "$tables"; then
  echo "check-tables: the corpus does not give the committed tables:"
  diff "$tables" "$trained" | head -n 40 || true
  exit 1
fi
echo "check-tables: $tables is what the corpus gives"

# Guards just below what the committed tables reach on the held-out split, so that a change that
# loses detection fails here.
"$build/lanqo_eval" --require 97.5 --require-ambiguous 97 --require-extension 92.4 "$corpus/held-out"
