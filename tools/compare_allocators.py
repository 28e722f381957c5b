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
in. The platform malloc is raced twice: with its defaults, and on huge pages
(GLIBC_TUNABLES=glibc.malloc.hugetlb=1), so that no ratio sets huge pages
against small ones alone.

Peers come from Debian's packages:
    apt-get install libjemalloc2 libmimalloc2.0 libtcmalloc-minimal4
A peer whose library is missing is reported as such and skipped. The chart
needs Debian's python3-matplotlib. On a terminal, standard error shows a
line per peer as the runs go; piped, it shows nothing of it.

A trace that zolbin_replay refuses or cannot replay, and a trace of fewer
requests replayed than --min-requests (by default the replay's own
too_short_below), is reported in a row of its own (and on standard error) and
the others are compared. Exit status: 0 every trace compared (or left out
only for --min-requests), 3 some traces refused or failed, 1 none could be
compared, 2 a missing prerequisite or bad arguments (one line saying which),
141 standard output closed before the end (`| head`).

Usage: tools/compare_allocators.py [--runs N] [--program PATH]
       tools/compare_allocators.py --traces DIR_OR_FILE... [--runs N]
           [--replay PATH] [--min-requests N] [--chart PNG]
"""

import argparse
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import time

import tool_common
from tool_common import decode, printable

TOOL = "compare_allocators"
# (name, library or None, environment it adds): the platform malloc needs
# no library, and its huge-page variant needs a glibc with the tunable.
PEER_LIBRARIES = [
    ("platform malloc", None, {}),
    ("glibc, huge pages", None, {"GLIBC_TUNABLES": "glibc.malloc.hugetlb=1"}),
    ("jemalloc", "libjemalloc.so.2", {}),
    ("mimalloc", "libmimalloc.so.2", {}),
    ("tcmalloc", "libtcmalloc_minimal.so.4", {}),
]
GLIBC_HUGETLB_SINCE = (2, 35)
EXIT_NONE_COMPARED = 1
EXIT_BAD_USAGE = tool_common.EXIT_BAD_USAGE
EXIT_PARTIAL = 3
# Linux's counter counts nanoseconds.
TICKS_PER_SECOND = 10**9

# A replay of a whole folder that takes longer than this is taken as hung.
REPLAY_SECONDS = 3600


def give_up(line, status=EXIT_BAD_USAGE):
    tool_common.give_up(TOOL, line, status)


def progress(line):
    """A line of progress, on a terminal only."""
    if sys.stderr.isatty():
        print(f"{TOOL}: {line}", file=sys.stderr, flush=True)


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


def glibc_has_hugetlb():
    name, version = platform.libc_ver()
    try:
        return name == "glibc" and tuple(int(v) for v in version.split(".")[:2]) >= \
            GLIBC_HUGETLB_SINCE
    except ValueError:
        return False


def peers():
    """(name, environment to add or None when missing, installed) for every peer."""
    found = []
    for name, soname, extra in PEER_LIBRARIES:
        if soname:
            path = find_library(soname)
            env = dict(extra, LD_PRELOAD=path) if path else None
        elif extra:
            env = dict(extra) if glibc_has_hugetlb() else None
        else:
            env = {}
        found.append((name, env, env is not None))
    return found


def environment(extra):
    env = dict(os.environ)
    env.update(extra or {})
    return env


# --- The console benchmark -------------------------------------------------

def run_program(program, extra, shape):
    started = time.monotonic_ns()
    try:
        done = subprocess.run([program], stdin=subprocess.DEVNULL, capture_output=True,
                              env=environment(extra), timeout=600)
    except subprocess.TimeoutExpired:
        give_up(f"{program} did not finish within 600 s", EXIT_NONE_COMPARED)
    elapsed = (time.monotonic_ns() - started) * TICKS_PER_SECOND // 10**9
    if done.returncode != 0:
        give_up(f"{program} ended with status {done.returncode}", EXIT_NONE_COMPARED)
    try:
        return tool_common.parse_report(decode(done.stdout), shape, elapsed)
    except tool_common.ReportError as error:
        give_up(f"{program}: its report cannot be read: {error}", EXIT_NONE_COMPARED)


def program_rows(runs_of, all_peers, shape):
    """The table's rows for runs_of[peer] = [ticks per (test, side) of each run]."""
    tests, (peer_side, pool_side), _ = shape
    rows = []
    for name, _, installed in all_peers:
        if not installed:
            rows.append(f"| - | {name} | not installed | | | |")
            continue
        runs = runs_of[name]
        for test in tests:
            peer = [r[(test, peer_side)] for r in runs]
            pool = [r[(test, pool_side)] for r in runs]
            figures = tool_common.ratio_figures(pool, peer)
            if figures is None:
                rows.append(f"| {test} | {name} | {statistics.median(peer):,.0f} "
                            f"| {statistics.median(pool):,.0f} | | no run with peer ticks |")
                continue
            ratio, low, high = figures
            rows.append(f"| {test} | {name} | {statistics.median(peer):,.0f} "
                        f"| {statistics.median(pool):,.0f} | {ratio:.3f} "
                        f"| {low:.3f} to {high:.3f} |")
    return rows


def compare_program(args):
    if not os.access(args.program, os.X_OK):
        give_up(f"{args.program}: not found; build it with `cmake --workflow --preset test`")
    shape = tool_common.report_shape()
    print("| test | malloc peer | peer side (ticks) | zb_alloc side (ticks) "
          "| zb_alloc / peer | ratio spread |")
    print("|---|---|---:|---:|---:|---|")
    all_peers = peers()
    installed_peers = [(name, env) for name, env, installed in all_peers if installed]
    # Round by round through the peers: the machine's ups and downs then fall
    # on every peer alike, not on one peer's block of runs.
    runs_of = {name: [] for name, _ in installed_peers}
    for run in range(args.runs):
        for name, env in installed_peers:
            progress(f"run {run + 1} of {args.runs}: {name}")
            runs_of[name].append(run_program(args.program, env, shape))
    for row in program_rows(runs_of, all_peers, shape):
        print(row)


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
            give_up(f"{printable(path)}: no such file or folder")
    return files


def replay(replay_path, files, runs, extra, threshold=None):
    """(traces replayed, traces left out) of one zolbin_replay --keep-going;
    `threshold`, a list, gets the replay's too_short_below when it says one."""
    try:
        done = subprocess.run([replay_path, "--json", "--keep-going", "--runs", str(runs)] + files,
                              stdin=subprocess.DEVNULL, capture_output=True,
                              env=environment(extra), timeout=REPLAY_SECONDS)
    except subprocess.TimeoutExpired:
        return [], [{"file": f, "status": 1, "why": f"no result within {REPLAY_SECONDS} s"}
                    for f in files]
    stdout, stderr = decode(done.stdout), decode(done.stderr)
    if done.returncode in (0, EXIT_PARTIAL):
        try:
            result = json.loads(stdout)
            if threshold is not None and isinstance(result.get("too_short_below"), int):
                threshold.append(result["too_short_below"])
            return result["traces"], result["left_out"]
        except (ValueError, KeyError, TypeError):
            pass
    # Every trace left out: the lines on standard error say why.
    lines = [line for line in stderr.splitlines() if line.startswith("zolbin_replay: ")]
    return [], [{"file": f, "status": done.returncode,
                 "why": next((line.split(": ", 2)[-1] for line in lines if f in line),
                             f"zolbin_replay ended with status {done.returncode}")}
                for f in files]


def file_labels(files, programs):
    """A label per file, unique among them: the program after its workload's
    folder when the two differ; where that names two files (a parent and its
    fork child), the file's name instead of the program; where even that
    repeats, the path."""
    def folder_of(f):
        return os.path.basename(os.path.dirname(f))

    def stem(f):
        name = os.path.basename(f)
        return name[:-4] if name.endswith(".zbt") else name

    def short(f):
        program = programs.get(f) or os.path.basename(f)
        return program if folder_of(f) in ("", program) else f"{folder_of(f)}: {program}"

    def by_file(f):
        return f"{folder_of(f)}: {stem(f)}" if folder_of(f) else stem(f)

    labels = {}
    for make in (short, by_file, os.path.normpath):
        pending = [f for f in files if f not in labels]
        made = {f: make(f) for f in pending}
        taken = list(labels.values()) + list(made.values())
        for f, label in made.items():
            if taken.count(label) == 1 or make is os.path.normpath:
                labels[f] = label
    return {f: printable(label) for f, label in labels.items()}


def left_out_row(path, label, what, why, peer="", requests="", said=None):
    """A row, and a line on standard error naming the file (once for each
    file and reason when said is a set), for a trace left out."""
    requests = f" {requests}" if requests else ""
    print(f"| {label} |{requests} | {peer} | {what}: {printable(why)} | | | | | | |")
    line = f"{TOOL}: {printable(path)}: {what}: {printable(why)}"
    if said is None or line not in said:
        print(line, file=sys.stderr)
    if said is not None:
        said.add(line)


def trace_row(label, name, trace):
    """The row of one trace under one peer, or None when nothing was timed."""
    requests = trace.get("replayed", 0)
    figures = tool_common.ratio_figures(trace["zb_alloc_ticks"], trace["malloc_ticks"])
    peer_ns = tool_common.median_per(trace["malloc_ticks"], requests)
    pool_ns = tool_common.median_per(trace["zb_alloc_ticks"], requests)
    if figures is None or peer_ns is None or pool_ns is None:
        return None
    ratio, low, high = figures
    return (f"| {label} | {requests:,} | {name} | {peer_ns:.1f} | {pool_ns:.1f} | {ratio:.3f} "
            f"| {low:.3f} to {high:.3f} | {trace['malloc_peak_rss_bytes'] / 2**20:.1f} "
            f"| {trace['zb_alloc_peak_rss_bytes'] / 2**20:.1f} "
            f"| {trace['pool_peak_held_bytes'] / 2**20:.1f} |"), figures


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
    progress(f"reading {len(files)} trace(s)")
    said_threshold = []
    sizes, refused = replay(args.replay, files, 1, None, said_threshold)
    labels = file_labels(files, {t["file"]: t.get("program", "") for t in sizes})
    # The replay's own threshold for a ratio too short to read, unless given.
    if args.min_requests is None:
        args.min_requests = said_threshold[0] if said_threshold else 0
    # One where nothing is replayed gets the row that says so instead.
    short = [t for t in sizes if 0 < t["replayed"] < args.min_requests]
    files = [t["file"] for t in sizes if t not in short]

    print("| trace | requests | malloc peer | peer (ns/request) | zb_alloc (ns/request) "
          "| zb_alloc / peer | ratio spread | peer peak RSS (MiB) | zb_alloc peak RSS (MiB) "
          "| pool peak held (MiB) |")
    print("|---|---:|---|---:|---:|---:|---|---:|---:|---:|")
    for entry in refused:
        left_out_row(entry["file"], labels[entry["file"]], "refused" if entry["status"] == 2 else "failed",
                     entry["why"])
    for trace in short:
        left_out_row(trace["file"], labels[trace["file"]], "not timed",
                     f"{trace['replayed']:,} requests, under --min-requests {args.min_requests:,}",
                     requests=f"{trace['requests']:,}")
    if not files:
        print(f"{TOOL}: no trace of --min-requests {args.min_requests:,} requests or more "
              "could be compared", file=sys.stderr)
        sys.exit(EXIT_NONE_COMPARED)
    chart = {}
    said = set()
    faults = []
    compared = set()
    failed = {e["file"] for e in refused}
    all_peers = peers()
    for number, (name, env, installed) in enumerate(all_peers, 1):
        if not installed:
            print(f"| - | | {name} | not installed | | | | | | |")
            continue
        progress(f"peer {number} of {len(all_peers)}: {name}: {len(files)} trace(s), "
                 f"{args.runs} run(s) each")
        traces, left = replay(args.replay, files, args.runs, env)
        for entry in left:
            left_out_row(entry["file"], labels.get(entry["file"], printable(entry["file"])),
                         "failed",
                         entry["why"], name)
            failed.add(entry["file"])
        for trace in traces:
            label = labels[trace["file"]]
            made = trace_row(label, name, trace)
            if made is None:
                left_out_row(trace["file"], label, "not timed", f"nothing replayed of its "
                             f"{trace['requests']:,} requests", name, f"{trace['requests']:,}",
                             said)
                failed.add(trace["file"])
                continue
            row, figures = made
            print(row)
            compared.add(trace["file"])
            chart.setdefault(label, []).append((name, *figures))
            faults.append((label, name, trace))
        sys.stdout.flush()
    print_faults(faults)
    if args.chart and chart:
        draw_chart(chart, args.chart, args.runs)
        print(f"\nChart: {args.chart}")
    if not compared:
        sys.exit(EXIT_NONE_COMPARED)
    if failed:
        sys.exit(EXIT_PARTIAL)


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
    axes.set_xlabel("recorded trace (workload: program); one bar per malloc peer: "
                    "zb_alloc's replay time over that peer's")
    axes.set_ylabel("zb_alloc time / peer time\n(below 1: zb_alloc faster)")
    axes.set_title("Replayed traces: zb_alloc's time against each malloc's\n"
                   f"bars: median ratio of {runs} runs; whiskers: lowest to highest run",
                   fontsize=10)
    axes.set_ylim(bottom=0)
    axes.legend(fontsize=8, loc="upper left",
                bbox_to_anchor=(1.01, 1.0))
    figure.text(0.01, 0.01, tool_common.footer(), fontsize=7, color="dimgray", ha="left",
                va="bottom")
    figure.tight_layout(rect=(0, 0.04, 1, 1))
    try:
        figure.savefig(path, dpi=110)
    except OSError as error:
        give_up(f"cannot write {path}: {error.strerror or error}", EXIT_NONE_COMPARED)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=11,
                        help="runs per peer; each run times both sides (default 11)")
    parser.add_argument("--program", default="build/release/bench/zolbin_bench",
                        help="the benchmark program whose three tests are raced "
                             "(default build/release/bench/zolbin_bench)")
    parser.add_argument("--traces", nargs="+", metavar="DIR_OR_FILE",
                        help="replay these traces (*.zbt, folders searched) instead")
    parser.add_argument("--replay", default="build/release/replay/zolbin_replay",
                        help="with --traces: the replay program "
                             "(default build/release/replay/zolbin_replay)")
    parser.add_argument("--min-requests", type=int, default=None,
                        help="with --traces: give traces with fewer requests replayed a row "
                             "saying so instead of timing them (default: the replay's "
                             "too_short_below, under which it calls a ratio too short to read)")
    parser.add_argument("--chart", metavar="PNG",
                        help="with --traces: draw the ratios into this PNG (e.g. build/replay.png); "
                             "its folder must exist")
    args = parser.parse_args()
    if args.runs < 1:
        give_up("--runs needs a count of at least 1")
    if args.chart:
        if not args.traces:
            give_up("--chart needs --traces")
        tool_common.check_output_folder(TOOL, "--chart", args.chart)
        try:
            import matplotlib  # noqa: F401  (checked before any work)
        except ImportError:
            give_up("--chart needs matplotlib: install the package python3-matplotlib")
    if args.traces:
        compare_traces(args)
    else:
        compare_program(args)


if __name__ == "__main__":
    tool_common.run_main(TOOL, main)
