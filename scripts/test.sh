#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test. Run as root: the container,
# registry and Docker Engine tests need it. After the unit and end-to-end tests (ctest, two at a
# time: $QUORLE_TEST_JOBS), the further stages in scripts/test.d/*.sh run in name order; any
# failure stops the run and fails it.
#
# Ends with a table of the steps, also after a failure: wall time, the CPU time of the step's own
# processes, and the CPU time the whole machine spent meanwhile (more than the step's own when
# something else ran beside it).
set -euo pipefail
cd "$(dirname "$0")/.."

hz=$(getconf CLK_TCK)
rows=()
# Sets `own` and `machine` to CPU ticks so far: of this script's finished children, of the machine.
cpu_now() {
  local line fields user nice system idle iowait irq softirq steal
  read -r line < "/proc/$$/stat"
  # Fields 16 and 17, cutime and cstime; the fields are counted from the third, the one after
  # the command name in parentheses.
  read -r -a fields <<< "${line##*) }"
  own=$((fields[13] + fields[14]))
  read -r _ user nice system idle iowait irq softirq steal _ < /proc/stat
  machine=$((user + nice + system + irq + softirq + steal))
}
clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

# step NAME COMMAND...: runs COMMAND and adds its row to the table.
step() {
  local name=$1
  shift
  echo "== $name"
  local start=$SECONDS own machine own0 machine0 rc=0
  cpu_now
  own0=$own machine0=$machine
  "$@" || rc=$?
  cpu_now
  rows+=("$(printf '%-24s %8s %8s %12s   %s' "$name" "$(clock $((SECONDS - start)))" \
    "$(clock $(((own - own0) / hz)))" "$(clock $(((machine - machine0) / hz)))" \
    "$( ((rc == 0)) && echo ok || echo "FAILED (exit $rc)")")")
  return "$rc"
}

report() {
  local rc=$? own machine
  cpu_now
  echo
  echo "== step times (minutes:seconds; 'machine CPU' counts every process on the machine)"
  printf '%-24s %8s %8s %12s   %s\n' step wall CPU "machine CPU" result
  printf '%s\n' "${rows[@]}"
  printf '%-24s %8s %8s %12s   %s\n' total "$(clock "$SECONDS")" "$(clock $((own / hz)))" \
    "$(clock $(((machine - machine_start) / hz)))" "$( ((rc == 0)) && echo passed || echo FAILED)"
  echo "load average at the start: $load_start; at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
}
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
own=0 machine=0
cpu_now
machine_start=$machine
trap report EXIT

step dependencies bash scripts/install-deps.sh
step build bash scripts/build.sh
step ctest ctest --test-dir "${QUORLE_BUILD_DIR:-build}" --output-on-failure -j "${QUORLE_TEST_JOBS:-2}"
for stage in scripts/test.d/*.sh; do
  [ -e "$stage" ] || continue
  step "$(basename "$stage" .sh)" bash "$stage"
done
