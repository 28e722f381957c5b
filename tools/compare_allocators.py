#!/usr/bin/env python3
"""Races the console benchmark under the platform's malloc and under other
general-purpose allocators preloaded in its place, and prints a Markdown table.

Each run of the benchmark measures both sides, so every ratio is taken inside
one run: per test, the platform side's ticks (its two phases over both passes)
against the zb_alloc side's in the same run. The table gives the medians over
the runs and the spread of the ratio.

A preload replaces malloc for the whole process, so it also replaces the heap
that zb_alloc takes its chunks from; the zb_alloc side's ticks therefore move a
little with the peer too.

Peers come from Debian's packages:
    apt-get install libjemalloc2 libmimalloc2.0 libtcmalloc-minimal4
A peer whose library is missing is reported as such and skipped.

Usage: tools/compare_allocators.py [--runs N] [--program PATH]
"""

import argparse
import os
import statistics
import subprocess
import sys

LIBDIR = "/usr/lib/x86_64-linux-gnu"
PEERS = [
    ("platform malloc", None),
    ("jemalloc", f"{LIBDIR}/libjemalloc.so.2"),
    ("mimalloc", f"{LIBDIR}/libmimalloc.so.2"),
    ("tcmalloc", f"{LIBDIR}/libtcmalloc_minimal.so.4"),
]
TESTS = ["Ultra-Random", "Sequential", "Small Blocks"]
SIDES = ["windows malloc", "zb_alloc"]


def parse_report(text):
    """Ticks per (test, side), summed over the test's phases and passes."""
    ticks = {(t, s): 0 for t in TESTS for s in SIDES}
    test = side = None
    for line in text.splitlines():
        for name in TESTS:
            if line.startswith(f"{name} Test - generating"):
                test = name
        if line.startswith("Function: "):
            side = line[len("Function: "):].split(" - ")[0]
        elif line.startswith(" ") and ":" in line and test and side:
            ticks[(test, side)] += int(line.split(":", 1)[1])
    return ticks


def run_once(program, preload):
    env = dict(os.environ)
    if preload:
        env["LD_PRELOAD"] = preload
    done = subprocess.run([program], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, env=env, check=True, timeout=600)
    return parse_report(done.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--program", default="build/release/bench/zolbin_bench")
    args = parser.parse_args()
    if not os.access(args.program, os.X_OK):
        sys.exit(f"{args.program} not found: build it with `cmake --workflow --preset release`")

    print("| test | malloc peer | peer side (ticks) | zb_alloc side (ticks) "
          "| zb_alloc / peer | ratio spread |")
    print("|---|---|---:|---:|---:|---|")
    for name, preload in PEERS:
        if preload and not os.path.exists(preload):
            print(f"| - | {name} | not installed | | | |")
            continue
        runs = [run_once(args.program, preload) for _ in range(args.runs)]
        for test in TESTS:
            peer = [r[(test, "windows malloc")] for r in runs]
            pool = [r[(test, "zb_alloc")] for r in runs]
            ratios = sorted(z / p for z, p in zip(pool, peer) if p > 0)
            print(f"| {test} | {name} | {statistics.median(peer):,.0f} "
                  f"| {statistics.median(pool):,.0f} | {statistics.median(ratios):.3f} "
                  f"| {ratios[0]:.3f} to {ratios[-1]:.3f} |")


if __name__ == "__main__":
    main()
