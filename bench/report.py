#!/usr/bin/python3
"""Writes docs/performance.md (to standard output) from the raw outputs bench/run.sh gathered.

    report.py WORK_DIR RUNS

A file remarks.txt in WORK_DIR, if any, is printed under the heading.
"""
import datetime
import glob
import json
import os
import re
import statistics
import subprocess
import sys

work, runs = sys.argv[1], int(sys.argv[2])


def gbench(name):
    """Median aggregates of a Google Benchmark JSON file: run_name -> record."""
    path = os.path.join(work, name)
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        data = json.load(f)
    out = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name", "median") == "median":
            out[b.get("run_name", b["name"])] = b
    return out


def ns(record):
    unit = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[record["time_unit"]]
    return record["real_time"] * unit


def fmt_time(nanos):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if nanos >= scale:
            return f"{nanos / scale:.3g} {unit}"
    return f"{nanos:.3g} ns"


def find(records, prefix):
    for name, r in records.items():
        if name.startswith(prefix):
            return r
    return None


def read(name):
    path = os.path.join(work, name)
    return open(path).read() if os.path.exists(path) else ""


rows = []  # (what, ours, reference, ratio, command)


def row(what, ours, ref, ratio, command):
    rows.append((what, ours, ref, ratio, command))


def runs_of(pattern, regexes):
    """The values each run's output gives, one tuple per run that has them all."""
    runs = []
    for path in sorted(glob.glob(os.path.join(work, pattern))):
        text = open(path).read()
        found = [re.search(rx, text) for rx in regexes]
        if all(found):
            runs.append(tuple(float(mm.group(1)) for mm in found))
    return runs


def median_of(runs, fn):
    """The median over the runs of `fn` of a run's values. A ratio (or a difference) of two sides
    is taken within the run that measured them side by side, then the median of those: the
    medians of the two sides may come from different runs, on a machine whose pace moved between
    them, and their ratio would then be one that no run measured."""
    return statistics.median(fn(*r) for r in runs)


def columns(runs):
    """The median of each value over the runs, for the columns that show the two sides."""
    return [statistics.median(r[i] for r in runs) for i in range(len(runs[0]))]


gb_flags = f"--benchmark_repetitions={runs}"

# Pool hand-off.
pool, ref = gbench("pool.json"), gbench("handoff_reference.json")
a, b = find(pool, "BM_Execute/"), find(ref, "BM_QueueTakePut")
if a and b:
    row("pool hand-off, one caller (time per Execute; reference: take + put on a mutex/condvar "
        "queue)", fmt_time(ns(a)), fmt_time(ns(b)), f"{ns(a) / ns(b):.2f}",
        f"`build/daemon/pool_bench {gb_flags}` / `build/bench/handoff_reference {gb_flags}`")
a, b = find(pool, "BM_ExecuteShared"), find(ref, "BM_QueueShared")
if a and b:
    ra, rb = a["items_per_second"], b["items_per_second"]
    row("pool hand-off, 64 callers sharing 2 instances (hand-offs per second; the pool serves "
        "waiting callers in arrival order, one context switch per hand-off, while the reference "
        "lets the thread that gives a token back take it again at once)", f"{ra:,.0f}/s",
        f"{rb:,.0f}/s", f"{ra / rb:.2f} (higher is better)",
        f"`build/daemon/pool_bench {gb_flags}` / `build/bench/handoff_reference {gb_flags}`")

# Tokenizer and detection.
lq, det = gbench("lanqo.json"), gbench("lanqo_detect.json")
tok, cls = find(det, "BM_TokenizeOnly"), find(det, "BM_ClassifyThreeCandidates")
if tok and cls:
    row("tokenizer, 2.5 KB of C (reference: the whole classifier decision it is part of)",
        fmt_time(ns(tok)), fmt_time(ns(cls)), f"{ns(tok) / ns(cls):.2f}",
        f"`build/lanqo_detect_benchmark {gb_flags}`")
mix = find(lq, "BM_TokenizeMix")
if mix:
    row("tokenizer throughput on a 100 KB mix of 15 languages", 
        f"{mix['bytes_per_second'] / 1e6:.1f} MB/s", "—", "—",
        f"`build/lanqo/lanqo_benchmark {gb_flags}`")
a, b = det.get("BM_TokenizeRealFiles"), det.get("BM_TokenizeRealFilesReference")
if a and b:
    ra, rb = a["bytes_per_second"], b["bytes_per_second"]
    row(f"tokenizer on {a.get('files', 0):,.0f} real files of the lanqo corpus, CPU time "
        "(reference: the same tokens from the patterns)", f"{ra / 1e6:.1f} MB/s",
        f"{rb / 1e6:.1f} MB/s", f"{ra / rb:.1f}× (higher is better)",
        f"`LANQO_BENCH_CORPUS=build/lanqo-corpus/held-out:build/lanqo-corpus/train build/lanqo_detect_benchmark {gb_flags}`")
a = det.get("BM_ClassifyElevenCandidates10KB")
b = det.get("BM_ClassifyElevenCandidates10KBReference")
if a and b:
    ca, cb = a["cpu_time"], b["cpu_time"]
    row("classifier decision among 11 candidates on the first 10 KB of a real file, CPU time "
        "(reference: pattern tokens, one map lookup per candidate and token)",
        f"{ca:.0f} µs", f"{cb:.0f} µs", f"{ca / cb:.2f}",
        f"`LANQO_BENCH_CORPUS=build/lanqo-corpus/held-out:build/lanqo-corpus/train build/lanqo_detect_benchmark {gb_flags}`")
ext, byc = find(det, "BM_GetLanguageByExtension"), find(det, "BM_GetLanguageByClassifier")
if ext and byc:
    row("GetLanguage decided by the extension table (reference: decided by the classifier)",
        fmt_time(ns(ext)), fmt_time(ns(byc)), f"{ns(ext) / ns(byc):.3f}",
        f"`build/lanqo_detect_benchmark {gb_flags}`")

# Wire decoding.
wire = gbench("wire.json")
a, b = find(wire, "BM_Decode"), find(wire, "BM_ProtobufParse")
if a and b:
    row("decoding a 50,000-node parse response with named faults (reference: protobuf's parser)",
        fmt_time(ns(a)), fmt_time(ns(b)), f"{ns(a) / ns(b):.2f}",
        f"`build/sdk/rpc/rpc_wire_benchmark {gb_flags}`")
c = find(wire, "BM_DecodeOnArena")
if a and c:
    row("decoding the same response on an arena, as clients of many large answers do "
        "(reference: into a message of its own)",
        fmt_time(ns(c)), fmt_time(ns(a)), f"{ns(c) / ns(a):.2f}",
        f"`build/sdk/rpc/rpc_wire_benchmark {gb_flags}`")
d = wire.get("BM_DecodeBufferOnArena")
if c and d:
    row("decoding the same response on an arena from gRPC's buffer of 8 KiB slices, as a client "
        "receives it (reference: from the same bytes in one piece)",
        fmt_time(ns(d)), fmt_time(ns(c)), f"{ns(d) / ns(c):.2f}",
        f"`build/sdk/rpc/rpc_wire_benchmark {gb_flags}`")

a, b = wire.get("BM_ScanFields"), wire.get("BM_ScanFieldsInOnePiece")
if a and b:
    row("quorled's check of the same response before relaying it, in 8 KiB slices as gRPC hands "
        "it over (reference: the same bytes in one piece)",
        fmt_time(ns(a)), fmt_time(ns(b)), f"{ns(a) / ns(b):.2f}",
        f"`build/sdk/rpc/rpc_wire_benchmark {gb_flags}`")

# Detection on real files: the headline row, details below the table.
detect_md = read("detect.md")
m = re.search(r"\| lanqo \| [^|]+ \| ([^|]+) \| ([^|]+) \|", detect_md)
refs = re.findall(r"\| (Pygments|highlight\.js|file --mime-type) \| [^|]+ \| ([^|]+) \| ([^|]+) \|",
                  detect_md)
if m:
    for name, acc, rate in refs:
        ours_rate = float(m.group(2).replace(",", ""))
        their_rate = float(rate.replace(",", ""))
        row(f"detection on real files against {name} (accuracy; files per second)",
            f"{m.group(1).strip()}; {m.group(2).strip()}/s", f"{acc.strip()}; {rate.strip()}/s",
            f"{ours_rate / their_rate:,.1f}× the rate",
            f"`bench/detect_compare.py run LIST build/bench/lanqo_detect_files "
            f"bench/hljs_detect.js {runs}`")

# Unpacking: per-round lines.
text = read("unpack.txt")
rounds = re.findall(r"tar -xzf ([\d.]+) s \(cpu ([\d.]+) s\), UntarGzip ([\d.]+) s \(cpu ([\d.]+) s\)",
                    text)
layer = re.search(r"layer: .*?, ([\d.]+ MB gzip)", text)
if rounds:
    rounds = [tuple(float(x) for x in r) for r in rounds]
    tw, tc, ow, oc = columns(rounds)
    row(f"unpacking an image layer ({layer.group(1) if layer else ''}): wall time "
        "(reference: `tar -xzf`)", f"{ow:.2f} s", f"{tw:.2f} s",
        f"{median_of(rounds, lambda tw, tc, ow, oc: ow / tw):.2f}",
        f"`build/utils/unpack_bench DIR {runs}`")
    row("unpacking the same layer: CPU time", f"{oc:.2f} s", f"{tc:.2f} s",
        f"{median_of(rounds, lambda tw, tc, ow, oc: oc / tc):.2f}",
        f"`build/utils/unpack_bench DIR {runs}`")


runs_ = runs_of("container.*.txt", [r"quorle: ([\d.]+) ms", r"runc:\s+([\d.]+) ms"])
if runs_:
    q, r = columns(runs_)
    row("container start to exit of a static program, confined as a driver (read-only root, "
        "own network, memory and task limits, no new privileges, system-call filter; reference: "
        "`runc run` with the same confinement)", f"{q:.1f} ms",
        f"{r:.1f} ms", f"{median_of(runs_, lambda q, r: q / r):.2f}",
        f"`build/runtime/container_bench 50`, {len(runs_)} runs")

runs_ = runs_of("install.*.txt", [r"install \(WriteTo\):\s+([\d.]+) s",
                                  r"skopeo copy \+ tar -xzf:\s+([\d.]+) s"])
if runs_:
    q, r = columns(runs_)
    row("installing a 50 MB image from a local registry (reference: `skopeo copy` + "
        "`tar -xzf`)", f"{q:.2f} s", f"{r:.2f} s", f"{median_of(runs_, lambda q, r: q / r):.2f}",
        f"`build/runtime/install_bench 50`, {len(runs_)} runs")

parse_cmd = f"`bench/run.sh` runs `build/cli/quorled/parse_bench 3 {read('parse_files.txt').strip()}`"


def rate_row(what, runs_):
    """A row of requests per second from runs of (the reference's rate, ours, the reference's
    p99, ours)."""
    d, q, dp99, qp99 = columns(runs_)
    ratio = median_of(runs_, lambda d, q, dp, qp: q / d)
    added = median_of(runs_, lambda d, q, dp, qp: qp - dp)
    row(what, f"{q:,.1f}/s (p99 {qp99:,.0f} µs)", f"{d:,.1f}/s (p99 {dp99:,.0f} µs)",
        f"{ratio:.2f} (higher is better); p99 added {added:,.0f} µs",
        f"{parse_cmd}, {len(runs_)} runs")

# A label has a second "direct" line when it was also measured through relay_floor.
labels = dict.fromkeys(re.findall(r"^direct\s+(\S+)\s+1\s", read("parse.1.txt"), re.M))
for label in labels:
    driver = "the Python tree-sitter driver" if label.startswith("python-") else "the test driver"
    size = label.removeprefix("python-")
    for clients in (1, 4):
        runs_ = runs_of("parse.*.txt", [
            rf"direct\s+{label}\s+{clients}\s+([\d.]+)",
            rf"quorled\s+{label}\s+{clients}\s+([\d.]+)",
            rf"direct\s+{label}\s+{clients}\s+[\d.]+\s+[\d.]+\s+([\d.]+)",
            rf"quorled\s+{label}\s+{clients}\s+[\d.]+\s+[\d.]+\s+([\d.]+)"])
        if runs_:
            rate_row(f"`Parse` of {size} through quorled, {clients} client(s), requests/s "
                     f"(reference: {driver} called directly on its socket, interleaved: "
                     f"{'request by request' if clients == 1 else 'in blocks'})", runs_)
    # The same requests through relay_floor, measured against a direct run of their own: the
    # "direct" line just before the "floor" line.
    direct_then_floor = rf"direct\s+{label}\s+1\s+([\d.]+)\s+[\d.]+\s+([\d.]+)\s*\n"
    floor_line = rf"floor\s+{label}\s+1\s+([\d.]+)\s+[\d.]+\s+([\d.]+)"
    runs_ = runs_of("parse.*.txt", [
        direct_then_floor + rf"floor\s+{label}\s", floor_line,
        rf"direct\s+{label}\s+1\s+[\d.]+\s+[\d.]+\s+([\d.]+)\s*\nfloor\s+{label}\s",
        rf"floor\s+{label}\s+1\s+[\d.]+\s+[\d.]+\s+([\d.]+)"])
    if runs_:
        rate_row(f"`Parse` of {size} through relay_floor, a bare relay doing only gRPC's own work "
                 f"on one thread, 1 client, requests/s (reference: {driver} called directly on "
                 "its socket, interleaved: request by request)", runs_)
for who, what in (("driver", "a Python tree-sitter driver"), ("quorled", "quorled"),
                  ("instance", "quorled's Python driver instance")):
    runs_ = runs_of("parse.*.txt", [
        rf"memory {who} idle (\d+) KiB", rf"memory {who} idle \d+ KiB after (\d+) KiB"])
    if runs_:
        idle, after = columns(runs_)
        row(f"resident memory of {what} after a 2 MB Python request (reference: the same process "
            "idle, before it)", f"{after / 1024:.1f} MiB", f"{idle / 1024:.1f} MiB",
            f"{median_of(runs_, lambda i, a: a / i):.2f} (lower is better)",
            f"{parse_cmd}, {len(runs_)} runs")

ts = gbench("treesitter.json")
ts_cmd = (f"`build/drivers/treesitter/treesitter_bench "
          f"--benchmark_filter='^BM_(Parse|NativeParse|Memory)/' {gb_flags}`")
qv = gbench("query.json")
qv_cmd = ("`build/drivers/treesitter/treesitter_bench --through-daemon --as-client "
          f"--benchmark_filter='^BM_(QueryView|DaemonParse)/' {gb_flags}`")
if ts or qv:
    def keyed(prefix, suffix=""):
        out = {}
        for name, record in {**ts, **qv}.items():
            parts = name.split("/")
            if parts[0] == prefix and (not suffix or (len(parts) > 2 and parts[2] == suffix)):
                out[parts[1]] = record
        return out

    # Each speed benchmark times the bare parse and the driver's work alternately in every
    # iteration: its own time is the driver's, "bare_ms" the reference's, "ratio" theirs.
    for prefix, what in (
            ("BM_Parse", "the driver's Parse in process: parse, syntax errors, the UAST in wire "
                         "form"),
            ("BM_NativeParse", "the driver's NativeParse in process: parse and the compact JSON "
                               "tree in wire form"),
            ("BM_DaemonParse", "the full Parse request through quorled to the driver's "
                               "container, wall time, the answer decoded on an arena by a "
                               "client of many files")):
        for key, r in sorted(keyed(prefix).items()):
            what_size = f"{r['source_bytes'] / 1e3:,.0f} KB of source"
            if prefix == "BM_NativeParse":
                what_size += (f", the tree {r['answer_bytes'] / 1e3:,.0f} KB on the wire "
                              f"({r['size_ratio']:.1f}× the source)")
            row(f"{what}, {key}, {what_size} (reference: the bare tree-sitter parse, alternating)",
                fmt_time(ns(r)), fmt_time(r["bare_ms"] * 1e6), f"{r['ratio']:.2f}",
                qv_cmd if prefix == "BM_DaemonParse" else ts_cmd)
    for kind in ("Parse", "NativeParse"):
        for key, r in sorted(keyed("BM_Memory", kind).items()):
            row(f"driver memory while answering {kind} for a {r['source_mb']:.1f} MB {key} file: "
                f"peak above the size before (reference: 4 × the answer of "
                f"{r['answer_mb']:.1f} MB + the tree-sitter tree of {r['tree_mb']:.1f} MB)",
                f"{r['peak_mb']:.0f} MB", f"{4 * r['answer_mb'] + r['tree_mb']:.0f} MB",
                f"{r['bound_ratio']:.2f}", ts_cmd)
else:
    row("the tree-sitter drivers against the bare parse", "not measured", "not measured", "—",
        "`build/drivers/treesitter/treesitter_bench` was not built when this record was made")

for key in sorted({k.split("/", 1)[1] for k in qv if k.startswith("BM_QueryView/")}):
    q, d = qv.get(f"BM_QueryView/{key}"), qv.get(f"BM_DaemonParse/{key}")
    if q and d:
        row(f"query view and all function names, {key}, 100 KB (reference: the full `Parse` of "
            "the file through quorled)", fmt_time(ns(q)), fmt_time(ns(d)),
            f"{ns(q) / ns(d):.2f}",
            qv_cmd)

# The document.
def sh(cmd):
    try:
        return subprocess.run(cmd, shell=True, capture_output=True, text=True).stdout.strip()
    except OSError:
        return ""


cpu = sh("sed -n 's/^model name\\s*: //p' /proc/cpuinfo | head -1")
print("# Performance record\n")
print(f"Generated by `bench/run.sh {runs}` on {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC, "
      f"commit {sh('git rev-parse --short HEAD')}, on {sh('nproc')} CPUs ({cpu}), "
      f"{sh('free -g | sed -n 2p').split()[1] if sh('free -g') else '?'} GiB of memory; "
      f"load average {', '.join(sh('cat /proc/loadavg').split()[:3]) or '?'} (1, 5 and 15 "
      "minutes) as the run ended. "
      "Every figure is the median of the runs stated; a ratio is ours divided by the "
      "reference's, so below 1 is faster for times and above 1 is faster for rates, and where "
      "each run measured both sides it is the median of the runs' own ratios (as is a p99 "
      "added), not the ratio of two medians that may come from different runs. Figures from "
      "one machine at one moment: compare rows of the same record, not records of different "
      "machines.\n")
remarks = read("remarks.txt").strip()
if remarks:
    print(remarks + "\n")
print("| what | ours | reference | ratio | command |")
print("|---|---|---|---|---|")
for what, ours, ref, ratio, cmd in rows:
    print(f"| {what} | {ours} | {ref} | {ratio} | {cmd} |")
print("\n## Detection on real files\n")
print("The files are those that Debian packages installed on the machine, labelled by where they "
      "live (see `SOURCES` in bench/detect_compare.py), at most 30 a label, 200 bytes to 32 KiB. "
      "lanqo and Pygments see the file name and the content, highlight.js and `file` the content "
      "only; highlight.js names HTML \"xml\", which is counted right. Rates are measured on "
      "contents already in memory, except for `file`, which reads the files itself in one "
      "process. Most labels here have an extension or a file name that settles them for a "
      "detector that reads names; the C headers (\".h\") are the case left to content.\n")
print(detect_md)
