#!/usr/bin/python3
"""Races zb_alloc against the platform's malloc and other general-purpose
allocators preloaded in its place, and prints a Markdown table: either the
console benchmark's three tests, or (with --traces) recorded allocation
traces of real programs replayed by zolbin_replay.

Each run measures both sides, so every ratio is taken inside one run: the
benchmark's platform side against its zb_alloc side, or a trace's malloc side
against its zb_alloc side (each side in a process of its own). The table
gives the medians over the runs and the spread of the ratio.

A preload replaces malloc for the whole process. On Linux zb_alloc takes its
chunks and its large blocks from a process heap of its own (mmap-backed, not
malloc), so its side runs on the same heap under every peer; what still moves
with the peer is the state the peer's side leaves the caches and the kernel
in.

Peers come from Debian's packages:
    apt-get install libjemalloc2 libmimalloc2.0 libtcmalloc-minimal4
A peer whose library is missing is reported as such and skipped. The chart
needs Debian's python3-matplotlib.

Usage: tools/compare_allocators.py [--runs N] [--program PATH]
       tools/compare_allocators.py --traces DIR_OR_FILE... [--runs N]
           [--replay PATH] [--min-requests N] [--chart PNG]
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys

PEER_LIBRARIES = [
    ("platform malloc", None),
    ("jemalloc", "libjemalloc.so.2"),
    ("mimalloc", "libmimalloc.so.2"),
    ("tcmalloc", "libtcmalloc_minimal.so.4"),
]
TESTS = ["Ultra-Random", "Sequential", "Small Blocks"]
SIDES = ["windows malloc", "zb_alloc"]


def multiarch():
    """The multiarch triplet of this machine's native libraries, or None."""
    for command in (["gcc", "-print-multiarch"], ["dpkg-architecture", "-qDEB_HOST_MULTIARCH"]):
        try:
            out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
        except (OSError, subprocess.CalledProcessError):
            continue
        if out.strip():
            return out.strip()
    return None


def find_library(soname):
    """Path of a shared library from the loader's cache, preferring the
    native multiarch folder; None when it is not installed."""
    try:
        cache = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True,
                               check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        cache = ""
    paths = [m.group(1) for m in re.finditer(rf"^\s*{re.escape(soname)} .*=> (\S+)$", cache,
                                             re.MULTILINE)]
    triplet = multiarch()
    for path in paths:
        if triplet and f"/{triplet}/" in path:
            return path
    if paths:
        return paths[0]
    if triplet:
        for folder in (f"/usr/lib/{triplet}", f"/lib/{triplet}"):
            if os.path.exists(os.path.join(folder, soname)):
                return os.path.join(folder, soname)
    return None


def peers():
    """(name, preload path or None, installed) for every peer."""
    found = []
    for name, soname in PEER_LIBRARIES:
        path = find_library(soname) if soname else None
        found.append((name, path, soname is None or path is not None))
    return found


def environment(preload):
    env = dict(os.environ)
    if preload:
        env["LD_PRELOAD"] = preload
    return env


# --- The console benchmark -------------------------------------------------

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


def run_program(program, preload):
    done = subprocess.run([program], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, env=environment(preload), check=True, timeout=600)
    return parse_report(done.stdout)


def compare_program(args):
    if not os.access(args.program, os.X_OK):
        sys.exit(f"{args.program} not found: build it with `cmake --workflow --preset test`")
    print("| test | malloc peer | peer side (ticks) | zb_alloc side (ticks) "
          "| zb_alloc / peer | ratio spread |")
    print("|---|---|---:|---:|---:|---|")
    all_peers = peers()
    installed_peers = [(name, preload) for name, preload, installed in all_peers if installed]
    # Round by round through the peers: the machine's ups and downs then fall
    # on every peer alike, not on one peer's block of runs.
    runs_of = {name: [] for name, _ in installed_peers}
    for _ in range(args.runs):
        for name, preload in installed_peers:
            runs_of[name].append(run_program(args.program, preload))
    for name, _, installed in all_peers:
        if not installed:
            print(f"| - | {name} | not installed | | | |")
            continue
        runs = runs_of[name]
        for test in TESTS:
            peer = [r[(test, "windows malloc")] for r in runs]
            pool = [r[(test, "zb_alloc")] for r in runs]
            ratios = sorted(z / p for z, p in zip(pool, peer) if p > 0)
            print(f"| {test} | {name} | {statistics.median(peer):,.0f} "
                  f"| {statistics.median(pool):,.0f} | {statistics.median(ratios):.3f} "
                  f"| {ratios[0]:.3f} to {ratios[-1]:.3f} |")


# --- Recorded traces --------------------------------------------------------

def trace_files(paths):
    files = []
    for path in paths:
        if os.path.isdir(path):
            for root, _, names in sorted(os.walk(path)):
                files += [os.path.join(root, n) for n in sorted(names) if n.endswith(".zbt")]
        else:
            files.append(path)
    return files


def replay(replay_path, files, runs, preload):
    done = subprocess.run([replay_path, "--json", "--runs", str(runs)] + files,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          env=environment(preload), timeout=3600)
    if done.returncode != 0:
        sys.exit(f"zolbin_replay failed ({done.returncode}): {done.stderr.strip()}")
    return json.loads(done.stdout)["traces"]


def trace_label(trace):
    """The program, after its workload's folder when the two differ."""
    folder = os.path.basename(os.path.dirname(trace["file"]))
    program = trace["program"]
    return program if folder in ("", program) else f"{folder}: {program}"


def ratio_figures(trace):
    ratios = sorted(z / m for z, m in zip(trace["zb_alloc_ticks"], trace["malloc_ticks"]) if m > 0)
    return statistics.median(ratios), ratios[0], ratios[-1]


def compare_traces(args):
    if not os.access(args.replay, os.X_OK):
        sys.exit(f"{args.replay} not found: build it with `cmake --workflow --preset test`")
    files = trace_files(args.traces)
    if not files:
        sys.exit("no trace files (*.zbt) found: record some with tools/record_traces.sh")
    # One look at every trace decides which are large enough to time.
    sizes = replay(args.replay, files, 1, None)
    files = [t["file"] for t in sizes if t["requests"] >= args.min_requests]
    if not files:
        sys.exit(f"no trace has {args.min_requests} requests or more")

    print("| trace | requests | malloc peer | peer (ns/request) | zb_alloc (ns/request) "
          "| zb_alloc / peer | ratio spread | peer peak RSS (MiB) | zb_alloc peak RSS (MiB) "
          "| pool peak held (MiB) |")
    print("|---|---:|---|---:|---:|---:|---|---:|---:|---:|")
    chart = {}
    for name, preload, installed in peers():
        if not installed:
            print(f"| - | | {name} | not installed | | | | | | |")
            continue
        for trace in replay(args.replay, files, args.runs, preload):
            ratio, low, high = ratio_figures(trace)
            requests = trace["replayed"]
            peer_ns = statistics.median(trace["malloc_ticks"]) / requests
            pool_ns = statistics.median(trace["zb_alloc_ticks"]) / requests
            print(f"| {trace_label(trace)} | {requests:,} | {name} | {peer_ns:.1f} "
                  f"| {pool_ns:.1f} | {ratio:.3f} | {low:.3f} to {high:.3f} "
                  f"| {trace['malloc_peak_rss_bytes'] / 2**20:.1f} "
                  f"| {trace['zb_alloc_peak_rss_bytes'] / 2**20:.1f} "
                  f"| {trace['pool_peak_held_bytes'] / 2**20:.1f} |")
            chart.setdefault(trace_label(trace), []).append((name, ratio, low, high))
        sys.stdout.flush()
    if args.chart:
        draw_chart(chart, args.chart, args.runs)
        print(f"\nChart: {args.chart}")


def draw_chart(chart, path, runs):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = list(chart)
    names = [n for n, _, _ in peers() if any(n == p for bars in chart.values() for p, *_ in bars)]
    width = 0.8 / max(len(names), 1)
    figure, axes = plt.subplots(figsize=(9, 4.8))
    for i, name in enumerate(names):
        xs, ys, errors = [], [], [[], []]
        for x, label in enumerate(labels):
            for peer, ratio, low, high in chart[label]:
                if peer == name:
                    xs.append(x + (i - (len(names) - 1) / 2) * width)
                    ys.append(ratio)
                    errors[0].append(ratio - low)
                    errors[1].append(high - ratio)
        axes.bar(xs, ys, width, yerr=errors, capsize=3, label=name)
    axes.axhline(1.0, color="black", linewidth=0.8)
    axes.set_xticks(range(len(labels)), labels)
    axes.set_ylabel("zb_alloc time / peer time (below 1: zb_alloc faster)")
    axes.set_title(f"Replayed traces: zb_alloc against each malloc (median of {runs} runs, "
                   "bars: min to max)", fontsize=10)
    axes.legend()
    figure.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    figure.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--program", default="build/release/bench/zolbin_bench")
    parser.add_argument("--traces", nargs="+", metavar="DIR_OR_FILE",
                        help="replay these traces (*.zbt, folders searched) instead")
    parser.add_argument("--replay", default="build/release/replay/zolbin_replay")
    parser.add_argument("--min-requests", type=int, default=10000,
                        help="leave out traces with fewer requests (default 10000)")
    parser.add_argument("--chart", metavar="PNG",
                        help="with --traces: draw the ratios into this PNG (e.g. build/replay.png)")
    args = parser.parse_args()
    if args.traces:
        compare_traces(args)
    else:
        compare_program(args)


if __name__ == "__main__":
    main()
