#!/usr/bin/env bash
# End-to-end test of lanqo_eval on a small corpus: eval_test.sh PATH_TO_LANQO_EVAL
set -euo pipefail
eval_tool=$1
dir=$(mktemp -d)
trap 'rm -rf -- "$dir"' EXIT
source "$(dirname "$0")/../../sdk/testing/expect.sh"
status() { "$@" >/dev/null 2>&1 && echo 0 || echo $?; }

mkdir -p "$dir/c/C/pkg/src" "$dir/c/Python/pkg/bin" "$dir/c/Ruby/pkg" "$dir/c/Rust/pkg"
printf 'int main(void) { return 0; }\n' > "$dir/c/C/pkg/src/main.c"
printf '#!/usr/bin/env python3\nprint(1)\n' > "$dir/c/Python/pkg/bin/tool"
printf '#!/bin/sh\necho\n' > "$dir/c/Ruby/pkg/wrong"  # labelled Ruby, detected Shell
printf 'fn main() {\n    let v: Vec<u8> = Vec::new();\n    println!("{}", v.len());\n}\n' \
  > "$dir/c/Rust/pkg/main.rs"
printf '\0\1' > "$dir/c/C/pkg/blob.c"
: > "$dir/c/C/pkg/empty.c"

out=$("$eval_tool" "$dir/c")
expect "samples" "samples: 4 in 4 languages (2 skipped)" "$(sed -n 1p <<<"$out")"
expect "overall" "detection, overall: 3/4 (75.0%)" "$(grep 'overall' <<<"$out")"
expect "ambiguous" "detection, ambiguous extensions: 1/1 (100.0%)" \
  "$(grep '^detection, ambiguous' <<<"$out")"
expect "per extension" "  .rs                      1/1 (100.0%)" "$(grep '^  \.rs ' <<<"$out")"
expect "no extension" "detection, without extension: 1/2 (50.0%)" \
  "$(grep 'without extension' <<<"$out")"
expect "confusion" "  Ruby                     0/1 (0.0%)  taken for: Shell 1" \
  "$(grep '^  Ruby ' <<<"$out")"
expect "miss" '  Ruby/wrong: got "Shell"' "$(grep 'Ruby/wrong' <<<"$out")"

expect "target met" 0 "$(status "$eval_tool" --require 75 --require-ambiguous 100 "$dir/c")"
expect "target missed" 3 "$(status "$eval_tool" --require 76 "$dir/c")"
expect "fractional target met" 0 "$(status "$eval_tool" --require 74.9 "$dir/c")"
expect "fractional target missed" 3 "$(status "$eval_tool" --require 75.1 "$dir/c")"
# An extension with fewer than 30 files is listed but held to no target.
expect "few files per extension" 0 "$(status "$eval_tool" --require-extension 100 "$dir/c")"
# Tables of one's own decide what the classifier decides: with no tokens in them a header that
# no heuristic settles goes to the language with the best prior.
mkdir -p "$dir/h/C/pkg"
printf 'int f(void);\n' > "$dir/h/C/pkg/f.h"
printf 'total\t1\nL\tC\t-2\nL\tC++\t-3\nL\tObjective-C\t-0.1\n' > "$dir/tables.txt"
expect "own tables" "  C                        0/1 (0.0%)  taken for: Objective-C 1" \
  "$("$eval_tool" --tables "$dir/tables.txt" "$dir/h" | grep '^  C ')"
expect "bad tables" 1 "$(status "$eval_tool" --tables "$dir/missing.txt" "$dir/c")"
expect "k-fold" 1 "$("$eval_tool" --folds 2 "$dir/c" | grep -c '2-fold, among all')"
expect "missing corpus" 1 "$(status "$eval_tool" "$dir/missing")"
expect "usage" 2 "$(status "$eval_tool")"
expect "bad option" 2 "$(status "$eval_tool" --require 101 "$dir/c")"
expect "bad target" 2 "$(status "$eval_tool" --require nan "$dir/c")"
expect "fractional count" 2 "$(status "$eval_tool" --misses 2.5 "$dir/c")"
expect "one fold" 2 "$(status "$eval_tool" --folds 1 "$dir/c")"
[[ $fail == 0 ]] && echo "lanqo_eval: all checks passed"
exit $fail
