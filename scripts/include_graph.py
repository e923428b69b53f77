#!/usr/bin/env python3
"""Checks that every #include of our own code runs down the floors of the tree, never up.

A file may include from its own floor or from a floor below; an include from a floor above is an
error. Prints each upward include as "file:line: includes <header> (floor up)" and exits 1 if there
is one. Usage: include_graph.py [source dir] (default: the folder above this script).
"""
import os
import re
import sys

# From the ground up. A folder stands on the floor of its first path component.
FLOORS = [
    ("base", "errors"),  # owned resources, formatting, error values
    ("sdk", "utils"),  # contracts shared by the daemon, its clients and the drivers; unpacking
    ("runtime", "lanqo"),  # images and containers; language detection
    ("daemon",),  # pools, instances, services
    ("cli", "drivers"),  # the programs
    ("tools", "fuzz", "bench"),  # programs and measurements over the whole system
]
FLOOR = {folder: level for level, folders in enumerate(FLOORS) for folder in folders}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/([^"]+)"')


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    upward, files = [], 0
    for top in sorted(FLOOR):
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith((".h", ".cc", ".c", ".cpp")):
                    continue
                path = os.path.join(dirpath, name)
                files += 1
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m and m.group(1) in FLOOR and FLOOR[m.group(1)] > FLOOR[top]:
                            rel = os.path.relpath(path, root)
                            upward.append(f"{rel}:{number}: includes {m.group(1)}/{m.group(2)} "
                                          f"(floor {FLOOR[top]} -> {FLOOR[m.group(1)]})")
    for line in upward:
        print(line)
    print(f"{files} files, {len(upward)} upward includes")
    return 1 if upward else 0


if __name__ == "__main__":
    sys.exit(main())
