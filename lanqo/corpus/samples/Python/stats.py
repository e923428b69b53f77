#!/usr/bin/env python3
import argparse
import statistics


def parse_args():
    parser = argparse.ArgumentParser(description="summarise numbers")
    parser.add_argument("files", nargs="+")
    return parser.parse_args()


def numbers(path):
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                yield float(line)


def main():
    args = parse_args()
    for path in args.files:
        values = list(numbers(path))
        if not values:
            print(f"{path}: empty")
            continue
        print(f"{path}: n={len(values)} mean={statistics.mean(values):.3f}")


if __name__ == "__main__":
    main()
