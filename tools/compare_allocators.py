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

A trace that zolbin_replay refuses or cannot replay is reported in a row of
its own (and on standard error) and the others are compared. Exit status: 0
every trace compared, 3 some traces left out, 1 none could be compared, 2 a
missing prerequisite or bad arguments (one line saying which).

Usage: tools/compare_allocators.py [--runs N] [--program PATH]
       tools/compare_allocators.py --traces DIR_OR_FILE... [--runs N]
           [--replay PATH] [--min-requests N] [--chart PNG]
"""

import argparse
import datetime
import json
import os
import platform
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
EXIT_NONE_COMPARED = 1
EXIT_BAD_USAGE = 2
EXIT_PARTIAL = 3

# A replay of a whole folder that takes longer than this is taken as hung.
REPLAY_SECONDS = 3600


def give_up(line, status=EXIT_BAD_USAGE):
    """One line on standard error, then the exit status."""
    print(f"compare_allocators: {line}", file=sys.stderr)
    sys.exit(status)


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
    try:
        done = subprocess.run([program], stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, env=environment(preload), timeout=600)
    except subprocess.TimeoutExpired:
        give_up(f"{program} did not finish within 600 s", EXIT_NONE_COMPARED)
    if done.returncode != 0:
        give_up(f"{program} ended with status {done.returncode}", EXIT_NONE_COMPARED)
    return parse_report(done.stdout)


def compare_program(args):
    if not os.access(args.program, os.X_OK):
        give_up(f"{args.program}: not found; build it with `cmake --workflow --preset test`")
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
        elif os.path.exists(path):
            files.append(path)
        else:
            give_up(f"{path}: no such file or folder")
    return files


def replay(replay_path, files, runs, preload):
    """(traces replayed, traces left out) of one zolbin_replay --keep-going."""
    try:
        done = subprocess.run([replay_path, "--json", "--keep-going", "--runs", str(runs)] + files,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              env=environment(preload), timeout=REPLAY_SECONDS)
    except subprocess.TimeoutExpired:
        return [], [{"file": f, "status": 1, "why": f"no result within {REPLAY_SECONDS} s"}
                    for f in files]
    if done.returncode in (0, EXIT_PARTIAL):
        try:
            result = json.loads(done.stdout)
            return result["traces"], result["left_out"]
        except (ValueError, KeyError):
            pass
    # Every trace left out: the lines on standard error say why.
    lines = [line for line in done.stderr.splitlines() if line.startswith("zolbin_replay: ")]
    return [], [{"file": f, "status": done.returncode,
                 "why": next((line.split(": ", 2)[-1] for line in lines if f in line),
                             f"zolbin_replay ended with status {done.returncode}")}
                for f in files]


def trace_label(trace):
    """The program, after its workload's folder when the two differ."""
    folder = os.path.basename(os.path.dirname(trace["file"]))
    program = trace["program"]
    return program if folder in ("", program) else f"{folder}: {program}"


def ratio_figures(trace):
    ratios = sorted(z / m for z, m in zip(trace["zb_alloc_ticks"], trace["malloc_ticks"]) if m > 0)
    return statistics.median(ratios), ratios[0], ratios[-1]


def left_out_row(entry, peer=""):
    """A row for a trace zolbin_replay refused or could not replay."""
    what = "refused" if entry["status"] == 2 else "failed"
    folder = os.path.basename(os.path.dirname(entry["file"]))
    label = os.path.basename(entry["file"])
    label = f"{folder}: {label}" if folder else label
    print(f"| {label} | | {peer} | {what}: {entry['why']} | | | | | | |")
    print(f"compare_allocators: {entry['file']}: {what}: {entry['why']}", file=sys.stderr)


def print_faults(rows):
    """The page faults of each side's timed loop, per thousand requests, by peer."""
    if not rows:
        return
    print("\n| trace | malloc peer | peer minor faults / 1000 requests | peer major faults / 1000 requests "
          "| zb_alloc minor faults / 1000 requests | zb_alloc major faults / 1000 requests |")
    print("|---|---|---:|---:|---:|---:|")
    for label, name, t in rows:
        print(f"| {label} | {name} | {t['malloc_minor_faults_per_1000']:.2f} "
              f"| {t['malloc_major_faults_per_1000']:.3f} "
              f"| {t['zb_alloc_minor_faults_per_1000']:.2f} "
              f"| {t['zb_alloc_major_faults_per_1000']:.3f} |")


def compare_traces(args):
    if not os.access(args.replay, os.X_OK):
        give_up(f"{args.replay}: not found; build it with `cmake --workflow --preset test`")
    files = trace_files(args.traces)
    if not files:
        give_up("no trace files (*.zbt) found: record some with tools/record_traces.sh")
    # One look at every trace decides which are large enough to time.
    sizes, refused = replay(args.replay, files, 1, None)
    files = [t["file"] for t in sizes if t["requests"] >= args.min_requests]

    print("| trace | requests | malloc peer | peer (ns/request) | zb_alloc (ns/request) "
          "| zb_alloc / peer | ratio spread | peer peak RSS (MiB) | zb_alloc peak RSS (MiB) "
          "| pool peak held (MiB) |")
    print("|---|---:|---|---:|---:|---:|---|---:|---:|---:|")
    for entry in refused:
        left_out_row(entry)
    if not files:
        print(f"compare_allocators: no trace of {args.min_requests} requests or more could be "
              "compared", file=sys.stderr)
        sys.exit(EXIT_NONE_COMPARED)
    chart = {}
    faults = []
    compared = set()
    failed = {e["file"] for e in refused}
    for name, preload, installed in peers():
        if not installed:
            print(f"| - | | {name} | not installed | | | | | | |")
            continue
        traces, left = replay(args.replay, files, args.runs, preload)
        for entry in left:
            left_out_row(entry, name)
            failed.add(entry["file"])
        for trace in traces:
            compared.add(trace["file"])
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
            faults.append((trace_label(trace), name, trace))
        sys.stdout.flush()
    print_faults(faults)
    if args.chart and chart:
        draw_chart(chart, args.chart, args.runs)
        print(f"\nChart: {args.chart}")
    if not compared:
        sys.exit(EXIT_NONE_COMPARED)
    if failed:
        sys.exit(EXIT_PARTIAL)


def footer_text():
    """The machine, the commit and the date, for the chart's footer."""
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as info:
            names = [line.split(":", 1)[1].strip() for line in info if line.startswith("model name")]
        if names:
            cpu = f"{names[0]} ({len(names)} threads)"
    except OSError:
        pass
    try:
        commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True, check=True,
                                cwd=os.path.dirname(os.path.abspath(__file__))).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        commit = "unknown commit"
    date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    return f"{platform.node()}, {cpu}; commit {commit}; {date}"


def draw_chart(chart, path, runs):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = list(chart)
    names = [n for n, _, _ in peers() if any(n == p for bars in chart.values() for p, *_ in bars)]
    width = 0.8 / max(len(names), 1)
    figure, axes = plt.subplots(figsize=(max(9, 1.3 * len(labels) + 3), 5.6))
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
    axes.axhline(1.0, color="black", linewidth=0.9, linestyle="--",
                 label="1.0: as fast as the peer")
    axes.set_xticks(range(len(labels)), [label.replace(": ", ":\n") for label in labels],
                    fontsize=9)
    axes.set_xlabel("recorded trace (workload: program)")
    axes.set_ylabel("zb_alloc time / peer time\n(below 1: zb_alloc faster)")
    axes.set_title("Replayed traces: zb_alloc's time against each malloc's\n"
                   f"bars: median ratio of {runs} runs; whiskers: lowest to highest run",
                   fontsize=10)
    axes.set_ylim(bottom=0)
    axes.legend(fontsize=8, loc="upper left",
                bbox_to_anchor=(1.01, 1.0))
    figure.text(0.01, 0.01, footer_text(), fontsize=7, color="dimgray", ha="left", va="bottom")
    figure.tight_layout(rect=(0, 0.04, 1, 1))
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
    if args.runs < 1:
        give_up("--runs needs a count of at least 1")
    if args.chart:
        if not args.traces:
            give_up("--chart needs --traces")
        try:
            import matplotlib  # noqa: F401  (checked before any work)
        except ImportError:
            give_up("--chart needs matplotlib: install the package python3-matplotlib")
    if args.traces:
        compare_traces(args)
    else:
        compare_program(args)


if __name__ == "__main__":
    main()
