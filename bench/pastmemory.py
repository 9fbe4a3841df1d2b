#!/usr/bin/env python3
"""chainjoin on inputs larger than the memory it may use, against itself.

    python3 bench/pastmemory.py [--sizes 200] [--limit-mb 120] [--runs 3] [WORKLOAD ...]

For each workload (deep and chain5 by default) and size in megabytes, the
input is made by chainjoin-gen under bench/data/; then chainjoin runs in
turn without a limit (the join in memory) and under an address-space limit
of --limit-mb (`prlimit --as`), smaller than the input, where it joins
through temporary files. It prints the median wall times, their ratio and
each run's largest peak resident memory, and exits with status 1, naming
the breach, when a limited run fails, gives other bytes than the run in
memory, or peaks above the limit.
"""
import argparse
import filecmp
import os
import statistics
import subprocess
import sys

from run import DATA, ROOT, run_measured


def measure(command, runs):
    walls, peaks = [], []
    for _ in range(runs):
        wall, peak = run_measured(command)
        walls.append(wall)
        peaks.append(peak)
    return statistics.median(walls), max(peaks)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="200")
    parser.add_argument("--limit-mb", type=int, default=120)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("workloads", nargs="*", default=["deep", "chain5"])
    args = parser.parse_args()
    if not os.path.exists("/usr/bin/time"):
        sys.exit("GNU time is needed to measure peak memory: apt-get install time")
    os.makedirs(DATA, exist_ok=True)
    tool = os.path.join(args.build, "chainjoin")
    gen = os.path.join(args.build, "bench", "chainjoin-gen")
    limited = ["prlimit", f"--as={args.limit_mb << 20}"]
    breaches = []
    print("workload  MB  memory s  limited s  ratio  peak MB  limited peak MB (limit)")
    for workload in args.workloads:
        for size in args.sizes.split(","):
            source = os.path.join(DATA, f"past-{workload}-{size}.txt")
            held, spilled = source + ".held", source + ".spilled"
            subprocess.run([gen, workload, size, source], check=True)
            free_s, free_mb = measure([tool, source, held], args.runs)
            spill_s, spill_mb = measure(limited + [tool, source, spilled], args.runs)
            mb = os.path.getsize(source) / 1e6
            print(f"{workload:8} {mb:4.0f}  {free_s:8.2f}  {spill_s:9.2f}  {spill_s / free_s:5.1f}"
                  f"  {free_mb:7.0f}  {spill_mb:7.0f} ({args.limit_mb})")
            if not filecmp.cmp(held, spilled, shallow=False):
                breaches.append(f"{workload} {size}: the limited run gave other bytes")
            if spill_mb > args.limit_mb:
                breaches.append(f"{workload} {size}: peak {spill_mb:.0f} MB over the limit")
            for path in (source, held, spilled):
                os.remove(path)
    for breach in breaches:
        print(breach)
    sys.exit(1 if breaches else 0)


if __name__ == "__main__":
    main()
