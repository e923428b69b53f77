#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a given time: fuzz/run.sh [seconds] [target...]
#
# The targets are built with clang-19, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# in the project's one sanitizer build (scripts/configure-asan.sh; $QUORLE_ASAN_BUILD_DIR, default
# build-asan), whose objects the unit tests under sanitizers share. Each target starts
# from its committed seeds (fuzz/corpus/<target>, never written) and keeps what it finds in
# <build dir>/corpus/<target>. $QUORLE_FUZZ_JOBS targets run at once (default 2). A crash, leak,
# sanitizer report or failed check fails the run; its input is saved in
# <build dir>/artifacts/<target>/ and the log in <build dir>/logs/<target>.log. Prints one line
# per target: executions, corpus size, result.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
dir=${QUORLE_ASAN_BUILD_DIR:-build-asan}
jobs=${QUORLE_FUZZ_JOBS:-2}
all=(parse_protocol_fuzzer control_protocol_fuzzer uast_fuzzer image_name_fuzzer manifest_fuzzer
  image_config_fuzzer unpack_fuzzer tokenizer_fuzzer lanqo_fuzzer)
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")

QUORLE_ASAN_BUILD_DIR=$dir bash scripts/configure-asan.sh
ninja -C "$dir" -j2 "${targets[@]}"

run_one() {
  local t=$1
  local corpus="$dir/corpus/$t" artifacts="$dir/artifacts/$t/" log="$dir/logs/$t.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  local rc=0
  # Leak checking stays on; -timeout catches inputs that hang, -rss_limit_mb runaway memory.
  "$dir/fuzz/$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$corpus" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  local runs corpus_size
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  corpus_size=$(find "$corpus" -type f | wc -l)
  if ((rc == 0)); then
    printf '%-26s %10s execs  %5s corpus  ok\n' "$t" "${runs:-?}" "$corpus_size"
  else
    printf '%-26s %10s execs  %5s corpus  FAILED (exit %d, see %s)\n' "$t" "${runs:-?}" \
      "$corpus_size" "$rc" "$log"
    grep -m5 -E 'ERROR|fuzz check failed|runtime error|Test unit written' "$log" || true
  fi
  return "$rc"
}

failed=0
running=0
for t in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
