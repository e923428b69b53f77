#!/usr/bin/python3
"""Language detection on real files: lanqo against Pygments, highlight.js and file(1).

    detect_compare.py pick LIST                  write the labelled set of files to LIST
    detect_compare.py run LIST LANQO HLJS ROUNDS print the table rows (Markdown)

The labelled set is made of files that Debian packages install on this machine, each labelled
by where it lives (Python modules, Perl modules, Linux UAPI headers, ...). At most PER_LABEL
files per label are taken, spread evenly over the sorted candidates, each 200 bytes to 32 KiB.

Each detector sees the same files and is timed over the whole set ROUNDS times in one process
(files already in memory, except for file(1), which reads them itself); the median rate is
reported, with the accuracy against the labels:
  - lanqo: GetLanguage(file name, content), through LANQO (bench/detect_files.cc);
  - Pygments: guess_lexer_for_filename(file name, content);
  - highlight.js: highlightAuto(content), through node and HLJS (bench/hljs_detect.js);
    it sees no file name, and names HTML "xml";
  - file --mime-type: one process over the list (it reads the files), content only.
"""
import glob
import os
import statistics
import subprocess
import sys
import time

PER_LABEL = 30
MIN_BYTES, MAX_BYTES = 200, 32 * 1024

# label: shell patterns of files of that language ("**" spans folders).
SOURCES = {
    "Python": ["/usr/lib/python3/dist-packages/**/*.py"],
    "Perl": ["/usr/share/perl5/**/*.pm"],
    "C": ["/usr/include/linux/*.h", "/usr/src/**/*.c", "/usr/share/doc/**/*.c"],
    "C++": ["/usr/include/**/*.hpp", "/usr/src/googletest/**/*.cc"],
    "JavaScript": ["/usr/share/nodejs/**/*.js"],
    "CMake": ["/usr/share/cmake-*/Modules/*.cmake"],
    "HTML": ["/usr/share/doc/**/*.html"],
    "Markdown": ["/usr/share/doc/**/*.md"],
    "XML": ["/usr/share/mime/packages/*.xml", "/usr/share/xml/**/*.xml"],
    "CSS": ["/usr/share/**/*.css"],
    "Shell": ["/usr/share/**/*.sh", "/usr/lib/git-core/**/*.sh"],
    "Makefile": ["/usr/share/**/Makefile", "/usr/src/**/Makefile"],
}

# What each detector answers for each label.
ACCEPT = {
    "lanqo": {l: {l} for l in SOURCES},
    "Pygments": {
        "Python": {"Python", "Python 2.x"}, "Perl": {"Perl"}, "C": {"C"}, "C++": {"C++"},
        "JavaScript": {"JavaScript"}, "CMake": {"CMake"}, "HTML": {"HTML"},
        "Markdown": {"Markdown"}, "XML": {"XML"}, "CSS": {"CSS"}, "Shell": {"Bash", "Shell"},
        "Makefile": {"Makefile", "Base Makefile"},
    },
    "highlight.js": {
        "Python": {"python"}, "Perl": {"perl"}, "C": {"c"}, "C++": {"cpp"},
        "JavaScript": {"javascript"}, "CMake": {"cmake"}, "HTML": {"xml"},
        "Markdown": {"markdown"}, "XML": {"xml"}, "CSS": {"css"}, "Shell": {"bash", "shell"},
        "Makefile": {"makefile"},
    },
    "file --mime-type": {
        "Python": {"text/x-python", "text/x-script.python"}, "Perl": {"text/x-perl"},
        "C": {"text/x-c"}, "C++": {"text/x-c++"},
        "JavaScript": {"application/javascript", "text/javascript"}, "CMake": {"text/x-cmake"},
        "HTML": {"text/html"}, "Markdown": {"text/markdown"},
        "XML": {"text/xml", "application/xml"}, "CSS": {"text/css"},
        "Shell": {"text/x-shellscript"}, "Makefile": {"text/x-makefile"},
    },
}


def pick(list_path):
    rows = []
    for label, patterns in SOURCES.items():
        found = set()
        for pattern in patterns:
            for path in glob.glob(pattern, recursive=True):
                if "/pygments/" in path or os.path.islink(path) or not os.path.isfile(path):
                    continue
                if MIN_BYTES <= os.path.getsize(path) <= MAX_BYTES:
                    found.add(path)
        found = sorted(found)
        step = max(1, len(found) // PER_LABEL)
        rows += [(label, p) for p in found[::step][:PER_LABEL]]
    with open(list_path, "w") as out:
        for label, path in rows:
            out.write(f"{label}\t{path}\n")


def load(list_path):
    with open(list_path) as f:
        return [tuple(line.rstrip("\n").split("\t", 1)) for line in f if "\t" in line]


def external(argv):
    """Runs a helper that prints path<TAB>answer lines and a files/s line."""
    out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
    answers, rates = {}, []
    for line in out.splitlines():
        key, _, value = line.partition("\t")
        if key == "files/s":
            rates = [float(r) for r in value.split()]
        else:
            answers[key] = value
    return answers, rates


def pygments_run(rows, rounds):
    from pygments.lexers import guess_lexer_for_filename
    from pygments.util import ClassNotFound
    contents = []
    for _, path in rows:
        with open(path, "rb") as f:
            contents.append(f.read().decode("utf-8", "replace"))
    answers, rates = {}, []
    for _ in range(rounds):
        start = time.perf_counter()
        for (_, path), text in zip(rows, contents):
            try:
                answers[path] = guess_lexer_for_filename(path, text).name
            except ClassNotFound:
                answers[path] = ""
        rates.append(len(rows) / (time.perf_counter() - start))
    return answers, rates


def file_run(rows, list_path, rounds):
    names = list_path + ".names"
    with open(names, "w") as f:
        f.writelines(path + "\n" for _, path in rows)
    rates = []
    for _ in range(rounds):
        start = time.perf_counter()
        out = subprocess.run(["file", "--mime-type", "-b", "-f", names], check=True,
                             capture_output=True, text=True).stdout
        rates.append(len(rows) / (time.perf_counter() - start))
    lines = out.splitlines()
    return {path: lines[i] if i < len(lines) else "" for i, (_, path) in enumerate(rows)}, rates


def run(list_path, lanqo, hljs, rounds):
    rows = load(list_path)
    results = {
        "lanqo": external([lanqo, list_path, str(rounds)]),
        "Pygments": pygments_run(rows, rounds),
        "highlight.js": external(["node", hljs, list_path, str(rounds)]),
        "file --mime-type": file_run(rows, list_path, rounds),
    }
    labels = sorted({label for label, _ in rows})
    counts = {l: sum(1 for label, _ in rows if label == l) for l in labels}
    print(f"Files: {len(rows)} ({', '.join(f'{l} {counts[l]}' for l in labels)}).\n")
    ours_rate = statistics.median(results["lanqo"][1])
    ours_acc = None
    print("| detector | right | accuracy | files/s (median of %d) | lanqo's rate / its rate |"
          % rounds)
    print("|---|---|---|---|---|")
    per_label = {}
    for name, (answers, rates) in results.items():
        right = 0
        for label, path in rows:
            ok = answers.get(path, "") in ACCEPT[name][label]
            right += ok
            per_label.setdefault(name, {}).setdefault(label, 0)
            per_label[name][label] += ok
        acc = right / len(rows)
        if name == "lanqo":
            ours_acc = acc
        rate = statistics.median(rates)
        shown = f"{rate:,.0f}" if rate >= 100 else f"{rate:.2g}"
        print(f"| {name} | {right}/{len(rows)} | {acc:.1%} | {shown} | {ours_rate / rate:.2f} |")
    print("\nRight answers by label:\n")
    print("| label | files | " + " | ".join(results) + " |")
    print("|---|---|" + "---|" * len(results))
    for l in labels:
        print(f"| {l} | {counts[l]} | " +
              " | ".join(str(per_label[n][l]) for n in results) + " |")
    return ours_acc


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "pick":
        pick(sys.argv[2])
    elif len(sys.argv) == 6 and sys.argv[1] == "run":
        run(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
