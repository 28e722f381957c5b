#!/usr/bin/python3
"""Measures everything docs/results.md shows, in one run, and writes it with
the machine, the commit, the date and this command at its top.

A thin driver over the project's own tools: it builds the release and bench
trees, then runs
  1. tools/compare_allocators.py             the program's three tests,
     zolbin_replay --memory --program         what each side holds for them,
  2. tools/record_traces.sh, then
     tools/compare_allocators.py --traces    four recorded real programs,
     zolbin_replay --latency --work           their latency and the pool's work,
  3. build/bench/benchmarks/zb_scale_bench   steady churn at 10^3 to 10^6
                                              live blocks,
and puts their tables together. Everything it makes stays in build/results/;
only --docs writes docs/results.md.

Usage: tools/write_results.py [--docs] [--cpu N] [--runs N] [--quick]
           [--no-build] [--only program,memory,traces,scale]
"""

import argparse
import datetime
import json
import os
import platform
import re
import shlex
import shutil
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "build", "results")
PARTS = ["program", "memory", "traces", "scale"]
MIX_NAMES = {"0": "8 to 64", "1": "300 to 4000", "2": "1 to 65536 (log-uniform)"}
SIDE_OF = {"BM_churn_zb_alloc": "zb_alloc", "BM_churn_malloc": "malloc",
           "BM_churn_free_list": "free list"}


def fail(message, status=2):
    print(f"write_results: {message}", file=sys.stderr)
    sys.exit(status)


def check_needs(args):
    """Every program the chosen parts call, before any work: one line and
    exit 2 for the first one missing."""
    needs = {"cmake": "cmake", "ninja": "ninja-build", "g++": "g++"} if args.build else {}
    if "traces" in args.only:
        needs.update({"git": "git", "sqlite3": "sqlite3", "g++": "g++"})
    if args.cpu is not None:
        needs["taskset"] = "util-linux"
    for program, package in needs.items():
        if shutil.which(program) is None:
            fail(f"needs {program} (apt-get install {package})")
    if "traces" in args.only:
        inside = subprocess.run(["git", "-C", ROOT, "rev-parse", "--git-dir"],
                                capture_output=True, text=True)
        if inside.returncode != 0:
            fail("the traces part records `git log` of this repository: run it in a git clone "
                 "(or leave it out with --only program,scale)")
    if "scale" in args.only and args.build and not any(
            os.path.exists(os.path.join(d, "benchmark", "benchmark.h"))
            for d in ("/usr/include", "/usr/local/include")):
        fail("the scaling benchmark needs Google Benchmark (apt-get install libbenchmark-dev)")


def run(command, log, **kwargs):
    """Runs a command, its output into the log; exits with one line if it fails."""
    with open(log, "a") as out:
        out.write(f"$ {shlex.join(command)}\n")
        out.flush()
        done = subprocess.run(command, cwd=ROOT, stdout=out, stderr=subprocess.STDOUT, **kwargs)
    if done.returncode != 0:
        fail(f"`{shlex.join(command)}` failed ({done.returncode}); see "
             f"{os.path.relpath(log, ROOT)}", 1)


def build():
    log = os.path.join(OUT, "build.log")
    open(log, "w").close()
    print("write_results: building build/release and build/bench", file=sys.stderr)
    run(["cmake", "--preset", "release"], log)
    run(["cmake", "--build", os.path.join("build", "release")], log)
    run(["cmake", "--preset", "bench"], log)
    run(["cmake", "--build", os.path.join("build", "bench")], log)


def pinned(args, command):
    return (["taskset", "-c", str(args.cpu)] if args.cpu is not None else []) + command


def tool_table(args, command, what):
    """A tool's Markdown table (its standard output), with its exit status."""
    shown = shlex.join(pinned(args, command))
    print(f"write_results: {what}: {shown}", file=sys.stderr)
    done = subprocess.run(pinned(args, command), cwd=ROOT, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)
    if done.returncode != 0:
        print(f"write_results: {what}: exit status {done.returncode}: {done.stderr.strip()}",
              file=sys.stderr)
    return shown, done.stdout.strip(), done.returncode, done.stderr.strip()


def status_note(code, err):
    """What a page says under a table whose tool did not end with 0."""
    if code == 0:
        return []
    last = err.splitlines()[-3:] if err else []
    return [f"The command ended with exit status {code}" +
            (": " + " / ".join(last) if last else "") + "."]


def table_rows(markdown):
    """The rows of the first Markdown table in a text, as dicts by header."""
    lines = [l for l in markdown.splitlines() if l.startswith("|")]
    if len(lines) < 2:
        return []
    header = [c.strip() for c in lines[0].strip("|").split("|")]
    return [dict(zip(header, (c.strip() for c in l.strip("|").split("|")))) for l in lines[2:]]


def machine():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            found = re.search(r"^model name\s*:\s*(.+)$", f.read(), re.MULTILINE)
            model = found.group(1).strip() if found else model
    except OSError:
        pass
    memory = ""
    try:
        with open("/proc/meminfo") as f:
            kib = int(re.search(r"^MemTotal:\s*(\d+)", f.read(), re.MULTILINE).group(1))
            memory = f", {kib / 2**20:.0f} GiB"
    except (OSError, AttributeError):
        pass
    system = platform.system()
    try:
        with open("/etc/os-release") as f:
            found = re.search(r'^PRETTY_NAME="?([^"\n]+)', f.read(), re.MULTILINE)
            system = found.group(1) if found else system
    except OSError:
        pass
    libc = " ".join(platform.libc_ver())
    compiler = subprocess.run(["g++", "--version"], capture_output=True, text=True).stdout
    compiler = compiler.splitlines()[0] if compiler else "unknown compiler"
    return (f"{model}, {os.cpu_count()} logical CPUs{memory}; {system}, Linux "
            f"{platform.release()}, {libc}; {compiler}")


def load():
    try:
        return f"{os.getloadavg()[0]:.1f}"
    except OSError:
        return "unknown"


def commit():
    def git(*words):
        done = subprocess.run(["git", "-C", ROOT, *words], capture_output=True, text=True)
        return done.stdout.strip() if done.returncode == 0 else ""
    head = git("log", "-1", "--format=%h (%s, %cd)", "--date=format:%Y-%m-%d")
    if not head:
        return "unknown (not a git checkout)"
    dirty = git("status", "--porcelain", "--untracked-files=no")
    return head + (", with uncommitted changes" if dirty else "")


def peers_found():
    """The peers compare_allocators.py races, found as it finds them."""
    sys.path.insert(0, os.path.join(ROOT, "tools"))
    sys.dont_write_bytecode = True  # no __pycache__ in the work tree
    try:
        import compare_allocators
        return ", ".join(f"{name}{'' if installed else ' (not installed)'}"
                         for name, _, installed in compare_allocators.peers())
    except (ImportError, AttributeError, ValueError, TypeError):
        return "as the tables below name them"


# --- Instruction counts -------------------------------------------------------

CALLGRIND_OUT = os.path.join("build", "results", "callgrind.out")
# Shown on the page as run, so that it works as written from a fresh clone.
CALLGRIND = (f"mkdir -p {os.path.dirname(CALLGRIND_OUT)} && "
             f"valgrind --tool=callgrind --callgrind-out-file={CALLGRIND_OUT} "
             "build/release/bench/zolbin_bench </dev/null >/dev/null")


def instruction_counts():
    """(function, inclusive instructions) of zb_alloc and zb_free, or []."""
    print(f"write_results: instructions: {CALLGRIND}", file=sys.stderr)
    done = subprocess.run(CALLGRIND, shell=True, cwd=ROOT, capture_output=True, text=True)
    if done.returncode != 0:
        return []
    annotated = subprocess.run(["callgrind_annotate", "--inclusive=yes", CALLGRIND_OUT],
                               cwd=ROOT, capture_output=True, text=True).stdout
    counts = []
    for name in ("zb_alloc", "zb_free"):
        found = re.search(rf"^\s*([\d,]+) .*:{name} \[", annotated, re.MULTILINE)
        if found:
            counts.append((name, int(found.group(1).replace(",", ""))))
    return counts


# --- Memory over the program's workloads --------------------------------------

def memory(args):
    """The replay's memory tables for the benchmark's own three tests, and
    their chart; nothing when this build's replay has no --memory."""
    replay = os.path.join("build", "release", "replay", "zolbin_replay")
    if not os.access(os.path.join(ROOT, replay), os.X_OK):
        fail(f"{replay} not found: build it with `cmake --workflow --preset test`")
    command = [replay, "--memory", "--program", "--runs", str(args.runs)]
    shown, tables, code, err = tool_table(args, command, "memory")
    if code == 2:
        return []  # a replay without --memory or --program
    chart_note = ""
    if os.access(os.path.join(ROOT, "tools", "memory_chart.py"), os.X_OK) and subprocess.run(
            [sys.executable, "-c", "import matplotlib"], capture_output=True).returncode == 0:
        chart = os.path.join("build", "results", "memory_program.png")
        chart_command = ["tools/memory_chart.py", "--program", "--out", chart]
        done = subprocess.run(chart_command, cwd=ROOT, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True)
        if done.returncode == 0:
            shown += "\n" + shlex.join(chart_command)
            chart_note = f" The chart of the samples is drawn into `{chart}` (not committed)."
    return ["## Memory over the program's workloads",
            "`zolbin_replay --program` replays the benchmark's three tests (both passes of "
            "each, as the `zb_alloc` side runs them) through both allocators; `--memory` "
            "samples each side in an untimed pass and breaks down what the pool holds. "
            "[memory.md](memory.md) explains every figure." + chart_note,
            f"```sh\n{shown}\n```", tables or "(no table)"] + status_note(code, err)


# --- Why: latency percentiles and the pool's work per class -----------------

def explaining(args, folder):
    """The replay's latency and work tables for the recorded traces;
    nothing when this build's replay has no --latency or --work."""
    replay = os.path.join("build", "release", "replay", "zolbin_replay")
    files = sorted(os.path.relpath(os.path.join(d, f), ROOT)
                   for d, _, names in os.walk(os.path.join(ROOT, folder))
                   for f in names if f.endswith(".zbt"))
    command = [replay, "--latency", "--work", "--keep-going", "--runs", "1"] + files
    shown, tables, code, err = tool_table(args, command, "latency and work")
    at = tables.find("Latency of single requests")
    if code == 2 or at < 0:
        return []
    return ["## Why: latency of single requests and the pool's work",
            "Untimed passes of `zolbin_replay` over the same traces: every request timed on "
            "its own, and the `zb_alloc` side through the allocator's counting build. "
            "[explaining.md](explaining.md) explains every figure.",
            f"```sh\n{shown}\n```", tables[at:]] + status_note(code, err)


# --- The scaling benchmark ---------------------------------------------------

def scale(args):
    binary = os.path.join("build", "bench", "benchmarks", "zb_scale_bench")
    if not os.access(os.path.join(ROOT, binary), os.X_OK):
        fail(f"{binary} not found: build it with `cmake --workflow --preset bench`")
    out = os.path.join("build", "results", "scale.json")
    live = "(1000|10000)" if args.quick else "[0-9]+"
    listed = subprocess.run([binary, f"--benchmark_filter=BM_churn_(zb_alloc|malloc|free_list)/live:{live}/",
                             "--benchmark_list_tests"], cwd=ROOT, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True)
    if listed.returncode != 0:
        fail(f"the scaling benchmark failed ({listed.returncode}): {listed.stderr.strip()}", 1)
    cases = {}  # (mix, live) -> side -> case name
    for name in listed.stdout.split():
        parts = dict(p.split(":", 1) for p in name.split("/")[1:] if ":" in p)
        side = SIDE_OF.get(name.split("/")[0])
        if side is not None and "live" in parts:
            cases.setdefault((parts["mix"], int(parts["live"])), {})[side] = name

    # A machine shared with other work drifts over minutes: the sides of a
    # case run one after the other in each round, each in a process of its
    # own, and the ratio is taken inside the round.
    min_time = f"--benchmark_min_time={0.02 if args.quick else 0.1}"
    command = [binary, "--benchmark_filter=^CASE$", min_time, "--benchmark_format=json"]
    shown = (f"# {args.runs} rounds; in each, every case's sides (zb_alloc, malloc, free list) "
             f"one after the other:\nmkdir -p {os.path.dirname(out)}\n"
             f"{shlex.join(pinned(args, command))} >>{out}")
    print(f"write_results: scaling: {shown}", file=sys.stderr)
    scale_to_ns = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    times = {}  # (mix, live) -> side -> [ns per replacement, one per round]
    ratios_by_round = {}  # (mix, live) -> [zb_alloc / malloc of each round]
    skipped = set()
    decoder = json.JSONDecoder()
    with open(os.path.join(ROOT, out), "w") as f:
        for _ in range(args.runs):
            for key in sorted(cases, key=lambda k: (k[0], k[1])):
                this_round = {}
                for side, name in cases[key].items():
                    if (key, side) in skipped:
                        continue
                    one = [binary, f"--benchmark_filter=^{re.escape(name)}$", min_time,
                           "--benchmark_format=json"]
                    done = subprocess.run(pinned(args, one), cwd=ROOT, stdin=subprocess.DEVNULL,
                                          capture_output=True, text=True)
                    f.write(done.stdout)
                    if done.returncode != 0:
                        fail(f"the scaling benchmark failed ({done.returncode}): "
                             f"{done.stderr.strip()}", 1)
                    for r in decoder.decode(done.stdout).get("benchmarks", []):
                        if r.get("error_occurred"):
                            skipped.add((key, side))
                        elif r.get("run_type") == "iteration":
                            this_round[side] = r["real_time"] * scale_to_ns[r["time_unit"]]
                for side, value in this_round.items():
                    times.setdefault(key, {}).setdefault(side, []).append(value)
                if "zb_alloc" in this_round and "malloc" in this_round:
                    ratios_by_round.setdefault(key, []).append(
                        this_round["zb_alloc"] / this_round["malloc"])

    def cell(values, digits=1):
        if not values:
            return "skipped"
        return (f"{statistics.median(values):,.{digits}f} "
                f"({min(values):,.{digits}f} to {max(values):,.{digits}f})")

    lines = ["| sizes (bytes) | live blocks | zb_alloc | malloc | free-list floor "
             "| zb_alloc / malloc |", "|---|---:|---:|---:|---:|---:|"]
    ratios = {}
    for mix, n in sorted(cases, key=lambda k: (k[0], k[1])):
        sides = times.get((mix, n), {})
        in_rounds = ratios_by_round.get((mix, n), [])
        if in_rounds:
            ratios[(mix, n)] = statistics.median(in_rounds)
        lines.append(f"| {MIX_NAMES.get(mix, mix)} | {n:,} | {cell(sides.get('zb_alloc'))} "
                     f"| {cell(sides.get('malloc'))} | {cell(sides.get('free list'))} "
                     f"| {cell(in_rounds, 2) if in_rounds else ''} |")
    return shown, "\n".join(lines), ratios


# --- The page ----------------------------------------------------------------

def summary_lines(program, traces, scale_ratios):
    """A few headline ratios against the platform malloc, from the tables."""
    out = []
    rows = [r for r in table_rows(program) if r.get("malloc peer") == "platform malloc"]
    if rows:
        out.append("- The program's tests, `zb_alloc` side over the platform `malloc` side: " +
                   ", ".join(f"{r['test']} {r['zb_alloc / peer']}" for r in rows) + ".")
    rows = [r for r in table_rows(traces) if r.get("malloc peer") == "platform malloc"
            and r.get("zb_alloc / peer")]
    if rows:
        out.append("- Recorded programs, `zb_alloc` time over the platform `malloc` time: " +
                   ", ".join(f"{r['trace']} {r['zb_alloc / peer']}" for r in rows) + ".")
    if scale_ratios:
        by_mix = {}
        for (mix, n), value in sorted(scale_ratios.items(), key=lambda kv: (kv[0][0], kv[0][1])):
            by_mix.setdefault(mix, []).append(f"{value:.2f} at {n:,}")
        out.append("- Steady churn, `zb_alloc` over `malloc` per replacement: " +
                   "; ".join(f"{MIX_NAMES.get(m, m)} bytes {', '.join(v)}"
                             for m, v in by_mix.items()) + " live blocks.")
    if out:
        out.append("- A ratio below 1 means `zb_alloc` took less time. Medians; the spreads "
                   "are in the tables below.")
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--docs", action="store_true",
                        help="write docs/results.md (otherwise build/results/results.md)")
    parser.add_argument("--cpu", type=int, help="pin every timed run to this CPU (taskset -c)")
    parser.add_argument("--runs", type=int, help="runs per peer and repetitions (default 11)")
    parser.add_argument("--quick", action="store_true",
                        help="3 runs, short benchmark cases: to try the command, not to quote")
    parser.add_argument("--no-build", dest="build", action="store_false",
                        help="measure the trees as they are built")
    parser.add_argument("--only", default=",".join(PARTS),
                        help="comma-separated parts: program, memory, traces, scale (default all)")
    args = parser.parse_args()
    args.only = [p for p in args.only.split(",") if p]
    if any(p not in PARTS for p in args.only) or not args.only:
        fail(f"--only takes some of {', '.join(PARTS)}")
    if args.runs is None:
        args.runs = 3 if args.quick else 11
    if args.runs < 1:
        fail("--runs needs a count of at least 1")
    if args.cpu is not None and args.cpu not in os.sched_getaffinity(0):
        fail(f"--cpu {args.cpu}: not a CPU this process may run on "
             f"({', '.join(str(c) for c in sorted(os.sched_getaffinity(0)))})")
    check_needs(args)

    command = shlex.join(["tools/write_results.py"] + sys.argv[1:])
    started = datetime.datetime.now(datetime.timezone.utc)
    load_at_start = load()
    os.makedirs(OUT, exist_ok=True)
    if args.build:
        build()
    head = commit()
    status = 0
    sections = []

    program = ""
    if "program" in args.only:
        binary = os.path.join("build", "release", "bench", "zolbin_bench")
        if not os.access(os.path.join(ROOT, binary), os.X_OK):
            fail(f"{binary} not found: build it with `cmake --workflow --preset test`")
        shown, report, code, err = tool_table(args, [binary], "one report")
        status |= code != 0
        sections += ["## One report",
                     "One run of the program on this machine, as it prints its report "
                     "(standard input at its end, so it does not wait for a key). Ticks are "
                     "nanoseconds on Linux; one run is one sample, the medians are below.",
                     f"```sh\n{shown} </dev/null\n```",
                     f"```text\n{report or err}\n```"]
        shown, program, code, err = tool_table(
            args, ["tools/compare_allocators.py", "--runs", str(args.runs)], "program")
        status |= code != 0
        sections += ["## The program's three tests",
                     "Each run is one whole run of `zolbin_bench` under one peer (preloaded, so "
                     "it replaces `malloc` for the process); the runs go round the peers in "
                     "turn. A row sums a test's two phases over both passes, in ticks of the "
                     "counter (nanoseconds on Linux); the ratio is taken inside each run. "
                     "Medians, and the ratio's spread from its lowest to its highest run.",
                     f"```sh\n{shown}\n```", program or "(no table)"] + status_note(code, err)

    if "program" in args.only and shutil.which("valgrind") and shutil.which("callgrind_annotate"):
        counts = instruction_counts()
        if counts:
            sections += ["## Instructions per run of the program",
                         "Inclusive instruction counts of the two entry points over one whole "
                         "run, counted by callgrind (the same on every run of the same build, "
                         "and so the figure to compare for small changes).",
                         f"```sh\n{CALLGRIND}\ncallgrind_annotate --inclusive=yes "
                         f"{CALLGRIND_OUT}\n```",
                         "| function | instructions |\n|---|---:|\n" +
                         "\n".join(f"| `{name}` | {count:,} |" for name, count in counts)]

    if "memory" in args.only:
        sections += memory(args)

    traces = ""
    if "traces" in args.only:
        folder = os.path.join("build", "results", "traces")
        log = os.path.join(OUT, "record.log")
        open(log, "w").close()
        print(f"write_results: recording into {folder}", file=sys.stderr)
        run(["tools/record_traces.sh", folder], log)
        command_traces = ["tools/compare_allocators.py", "--traces", folder, "--runs",
                          str(args.runs)]
        chart = None
        if subprocess.run([sys.executable, "-c", "import matplotlib"],
                          capture_output=True).returncode == 0:
            chart = os.path.join("build", "results", "replay_ratios.png")
            command_traces += ["--chart", chart]
        shown, traces, code, err = tool_table(args, command_traces, "traces")
        status |= code != 0
        note = (f"The chart of these ratios is drawn into `{chart}` (not committed)."
                if chart else "No chart: python3-matplotlib is not installed.")
        sections += ["## Recorded programs",
                     "`tools/record_traces.sh` records four programs doing fixed work; each "
                     "trace of 10000 requests or more is replayed by `zolbin_replay` through "
                     "the peer's `malloc` and through `zb_alloc`, each side in a process of "
                     "its own. Nanoseconds per request, medians, and the ratio's spread. "
                     "Peak RSS is each side's growth of its resident set; the pool's peak "
                     "held is the heap bytes of its chunks and large blocks. " + note,
                     f"```sh\n{shlex.join(['tools/record_traces.sh', folder])}\n{shown}\n```",
                     traces or "(no table)"] + status_note(code, err)
        sections += explaining(args, folder)

    scale_ratios = {}
    if "scale" in args.only:
        shown, table, scale_ratios = scale(args)
        sections += ["## Steady churn at 10^3 to 10^6 live blocks",
                     "`benchmarks/scale_bench.cpp`: N blocks live, each step gives back a "
                     "random one and allocates a block of a random size in its place. "
                     "Nanoseconds per replacement (one release and one allocation): the "
                     f"median of {args.runs} rounds, lowest to highest in brackets. In each "
                     "round the sides of a case run one after the other, each in a process "
                     "of its own, so that no side's figure rests on what ran before it; the "
                     "ratio is taken inside each round, and its median and spread are shown. "
                     "The free-list floor is skipped where it would reserve more than 16 GiB.",
                     f"```sh\n{shown}\n```", table]

    peers = peers_found()
    top = ["# Results",
           "",
           "Written by a command; do not edit by hand. To measure again, run the command "
           "below from the repository root (a few minutes; `--quick` to try it) "
           "and commit the new page.",
           "",
           f"- Command: `{command}`",
           f"- Date: {started:%Y-%m-%d}",
           f"- Commit: {head}",
           f"- Machine: {machine()}",
           f"- Pinned: {'CPU ' + str(args.cpu) if args.cpu is not None else 'no'}; "
           f"runs per figure: {args.runs}" + ("; quick run, not for quoting" if args.quick
                                              else ""),
           f"- Peers: {peers}",
           f"- Load average (1 min) at the start and the end: {load_at_start} and {load()} "
           f"on {os.cpu_count()} CPUs: other work on the machine moves every figure",
           ""]
    summary = summary_lines(program, traces, scale_ratios)
    if summary:
        top += ["## Summary", ""] + summary + [""]
    page = "\n".join(top) + "\n" + "\n\n".join(sections) + "\n"
    target = os.path.join(ROOT, "docs", "results.md") if args.docs else os.path.join(
        OUT, "results.md")
    with open(target, "w") as f:
        f.write(page)
    print(f"write_results: wrote {os.path.relpath(target, ROOT)}", file=sys.stderr)
    sys.exit(1 if status else 0)


if __name__ == "__main__":
    main()
