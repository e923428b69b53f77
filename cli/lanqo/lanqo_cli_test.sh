#!/usr/bin/env bash
# End-to-end test of the lanqo command: lanqo_cli_test.sh PATH_TO_LANQO
set -euo pipefail
lanqo=$1
dir=$(mktemp -d)
trap 'rm -rf -- "$dir"' EXIT
source "$(dirname "$0")/../../sdk/testing/expect.sh"

mkdir -p "$dir/src/.git" "$dir/src/sub"
printf 'print("hi")\n' > "$dir/src/a.py"
printf 'all:\n\ttrue\n' > "$dir/src/sub/Makefile"
printf 'x' > "$dir/src/.git/config.py"
printf '\0\1\2' > "$dir/src/blob.py"
ln -s a.py "$dir/src/link.py"

expect "one file" "$dir/src/a.py: Python" "$("$lanqo" "$dir/src/a.py")"
expect "folder" "$dir/src/a.py: Python
$dir/src/blob.py: (none)
$dir/src/sub/Makefile: Makefile" "$("$lanqo" "$dir/src")"
expect "stdin with a name" "x.rb: Ruby" "$(printf 'puts 1\n' | "$lanqo" --name x.rb)"
expect "stdin by shebang" "-: Shell" "$(printf '#!/bin/sh\necho\n' | "$lanqo" -)"
got=$(printf '#include <stdio.h>\nint main(void) { return 0; }\n' | "$lanqo" --all --name x.h)
case $got in
  "x.h: "*C*", "*", "*) ;;
  *) expect "--all ranks the candidates" "x.h: three languages" "$got" ;;
esac

set +e
err=$("$lanqo" "$dir/missing.py" 2>&1 >/dev/null); status=$?
set -e
expect "missing file status" 1 "$status"
expect "missing file message" "lanqo: $dir/missing.py: No such file or directory" "$err"
set +e
"$lanqo" --bogus 2>/dev/null; status=$?
set -e
expect "usage status" 2 "$status"
exit $fail
