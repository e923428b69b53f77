#!/usr/bin/env bash
# The performance record: runs every benchmark of the project beside its reference, in one run,
# and writes docs/performance.md (our figure, the reference's, the ratio, the command; medians of
# several runs).
#
#   bench/run.sh [RUNS]        RUNS: repetitions of each benchmark (default 3)
#
# Run as root from the repository root after a build (QUORLE_BUILD_DIR, default build/): the
# container, install and daemon benchmarks start containers, a local registry and quorled.
# Builds the benchmark targets it needs; with QUORLE_BUILD_LOCK set, under that lock. Fetches
# highlight.js from npm into the build directory. Takes about 15 minutes on a 2-core machine.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUORLE_BUILD_DIR:-build}
runs=${1:-3}
hljs_version=11.11.1
work=$(mktemp -d /tmp/quorle-bench-XXXXXX)
# QUORLE_BENCH_KEEP=1 keeps the raw outputs (their folder is printed at the end).
if [[ -z ${QUORLE_BENCH_KEEP:-} ]]; then trap 'rm -rf -- "$work"' EXIT; fi

targets=(pool_bench handoff_reference lanqo_benchmark lanqo_detect_benchmark lanqo_detect_files
  rpc_wire_benchmark unpack_bench container_bench install_bench parse_bench)
# grep reads the whole list (no -q): with pipefail, a grep that quits at the first match can leave
# ninja writing into a closed pipe, and the failed pipeline would drop the tree-sitter rows.
if ninja -C "$build" -t targets all 2>/dev/null | grep -E '(^|/)treesitter_bench:' >/dev/null &&
  { [[ -z ${QUORLE_BENCH_NO_BUILD:-} ]] || [[ -n $(find "$build" -name treesitter_bench -type f) ]]; }; then
  targets+=(treesitter_bench)
fi
build_cmd=(ninja -C "$build" -j2 "${targets[@]}")
if [[ -n ${QUORLE_BUILD_LOCK:-} ]]; then build_cmd=(flock "$QUORLE_BUILD_LOCK" "${build_cmd[@]}"); fi
# QUORLE_BENCH_NO_BUILD=1 measures the binaries as they are built already.
if [[ -z ${QUORLE_BENCH_NO_BUILD:-} ]]; then
  "${build_cmd[@]}" >"$work/build.log" || { cat "$work/build.log" >&2; exit 1; }
fi

bin() { find "$build" -name "$1" -type f -perm -u+x -print -quit; }
step() { echo "== $*" >&2; }
gbench=(--benchmark_format=json --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true)

step "pool hand-off"
"$(bin pool_bench)" "${gbench[@]}" >"$work/pool.json"
"$(bin handoff_reference)" "${gbench[@]}" >"$work/handoff_reference.json"

step "tokenizer and detection"
"$(bin lanqo_benchmark)" "${gbench[@]}" >"$work/lanqo.json"
# Real files: the corpus that CI stage 50 assembles, when it is there.
corpus=$build/lanqo-corpus
if [[ -d $corpus/train ]]; then export LANQO_BENCH_CORPUS=$corpus/held-out:$corpus/train; fi
"$(bin lanqo_detect_benchmark)" "${gbench[@]}" >"$work/lanqo_detect.json"

step "wire decoding"
"$(bin rpc_wire_benchmark)" "${gbench[@]}" >"$work/wire.json"

step "detection on real files against Pygments, highlight.js and file"
node_dir=$build/bench/node
if [[ ! -f $node_dir/node_modules/highlight.js/package.json ]]; then
  mkdir -p "$node_dir"
  npm install --prefix "$node_dir" --no-audit --no-fund --silent "highlight.js@$hljs_version" >&2
fi
/usr/bin/python3 bench/detect_compare.py pick "$work/files.txt"
NODE_PATH=$node_dir/node_modules /usr/bin/python3 bench/detect_compare.py run "$work/files.txt" \
  "$(bin lanqo_detect_files)" bench/hljs_detect.js "$runs" >"$work/detect.md"

step "unpacking against tar -xzf"
"$(bin unpack_bench)" "$work/unpack" "$runs" >"$work/unpack.txt"

step "container start against runc run"
for i in $(seq "$runs"); do "$(bin container_bench)" 50 >"$work/container.$i.txt"; done

step "install from a registry against skopeo copy + tar"
for i in $(seq "$runs"); do "$(bin install_bench)" 50 >"$work/install.$i.txt"; done

step "Parse through quorled against the driver directly"
# Real Python files of about 20 KB and 120 KB: the standard library's textwrap and typing.
stdlib=$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_paths()["stdlib"])')
parse_files=("$stdlib/textwrap.py" "$stdlib/typing.py")
echo "${parse_files[*]}" >"$work/parse_files.txt"
for i in $(seq "$runs"); do "$(bin parse_bench)" 3 "${parse_files[@]}" >"$work/parse.$i.txt"; done

if [[ " ${targets[*]} " == *" treesitter_bench "* ]]; then
  step "tree-sitter drivers against the bare parse, in process"
  "$(bin treesitter_bench)" "${gbench[@]}" \
    --benchmark_filter='^BM_(Parse|NativeParse|Memory)/' >"$work/treesitter.json"
  step "the full Parse through quorled against the bare parse, and a query against it"
  "$(bin treesitter_bench)" --through-daemon --as-client "${gbench[@]}" \
    --benchmark_filter='^BM_(QueryView|DaemonParse)/' >"$work/query.json"
fi

step "writing docs/performance.md"
/usr/bin/python3 bench/report.py "$work" "$runs" >docs/performance.md.new
mv docs/performance.md.new docs/performance.md
if [[ -n ${QUORLE_BENCH_KEEP:-} ]]; then echo "raw outputs kept in $work" >&2; fi
