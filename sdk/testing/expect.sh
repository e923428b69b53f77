# Helpers for end-to-end test scripts, sourced after `set -euo pipefail`:
#   expect WHAT WANT GOT   records a failure (and prints both sides) when GOT differs from WANT;
#   the script ends with `exit "$fail"`.
fail=0
expect() {
  if [[ $2 != "$3" ]]; then
    printf 'FAIL %s\n  want: %q\n  got:  %q\n' "$1" "$2" "$3"
    fail=1
  fi
}
