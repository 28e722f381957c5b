#!/usr/bin/python3
"""Measures everything docs/results.md shows, in one run, and writes it with
the machine, the commit, the date, the build options and this command at
its top.

A thin driver over the project's own tools: it builds what it measures in
folders of its own, with fixed options whatever the presets' caches hold
(build/results/release and build/results/bench, and build/results/windows
for the wine part), then runs
  1. tools/compare_allocators.py             the program's three tests,
     zolbin_replay --memory --program         what each side holds for them,
  2. tools/record_traces.sh, then
     tools/compare_allocators.py --traces    the recorded real programs,
     zolbin_replay --latency --work           their latency and the pool's work,
  3. zb_scale_bench                          steady churn at 10^3 to 10^6
                                              live blocks,
  4. the 32-bit Windows program under wine   its three tests over
                                              "windows malloc",
and puts their tables together. Everything it makes stays in build/results/;
only --docs writes docs/results.md, and only from a whole run (every part,
11 runs or more, not --quick). With --no-build it measures its own folders
as they are built, and refuses them when their options are not the fixed
ones.

Usage: tools/write_results.py [--docs] [--cpu N] [--runs N] [--quick]
           [--no-build] [--only program,memory,traces,scale,wine]
"""

import argparse
import datetime
import glob
import json
import os
import platform
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the work tree
import compare_allocators  # noqa: E402
import floors  # noqa: E402
import tool_common  # noqa: E402

TOOL = "write_results"
ROOT = tool_common.ROOT
OUT = os.path.join(ROOT, "build", "results")
PARTS = ["program", "memory", "traces", "floors", "scale", "wine"]
DOCS_RUNS_MIN = 11

# The trees it measures: (folder under build/results, preset, options set
# whatever the cache held, targets). The options are written on the page.
COMMON_OPTIONS = {"CMAKE_BUILD_TYPE": "Release", "ZB_ASSERT_LEVEL": "0", "ZB_SANITIZE": "",
                  "CMAKE_C_FLAGS": "", "CMAKE_CXX_FLAGS": ""}


def heap_pages_default():
    """The Linux heap's default backing, as heap/CMakeLists.txt sets it: a
    tree configured before the default changed keeps its cached value."""
    with open(os.path.join(ROOT, "heap", "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"set\(ZB_HEAP_PAGES (\S+) CACHE", f.read())
    return found.group(1)


LINUX_OPTIONS = dict(COMMON_OPTIONS, ZB_HEAP_PAGES=heap_pages_default())
TREES = {
    "release": ("release", dict(LINUX_OPTIONS, ZB_BUILD_TESTS="OFF"),
                ["zolbin_bench", "zolbin_replay", "zb_recorder"]),
    "bench": ("bench", dict(LINUX_OPTIONS, ZB_BUILD_TESTS="OFF", ZB_BUILD_BENCHMARKS="ON"),
              ["zb_scale_bench"]),
    "windows": ("windows", dict(COMMON_OPTIONS, ZB_BUILD_TESTS="OFF"), ["zolbin_bench"]),
}
# The cache entries shown on the page beside the fixed ones.
SHOWN_CACHE = ["CMAKE_CXX_COMPILER", "CMAKE_CXX_FLAGS_RELEASE"]
MIX_NAMES = {"0": "8 to 64", "1": "300 to 4000", "2": "1 to 65536 (log-uniform)"}
SIDE_OF = {"BM_churn_zb_alloc": "zb_alloc", "BM_churn_malloc": "malloc",
           "BM_churn_free_list": "free list"}


def fail(message, status=2):
    tool_common.give_up(TOOL, message, status)


def tree(name):
    return os.path.join("build", "results", TREES[name][0])


def trees_for(parts):
    wanted = []
    if {"program", "memory", "traces", "floors"} & set(parts):
        wanted.append("release")
    if "scale" in parts:
        wanted.append("bench")
    if "wine" in parts:
        wanted.append("windows")
    return wanted


def check_needs(args):
    """Every program the chosen parts call, before any work: one line and
    exit 2 for the first one missing."""
    needs = {"cmake": "cmake", "ninja": "ninja-build", "g++": "g++"} if args.build else {}
    if "floors" in args.only:
        needs.update({"valgrind": "valgrind"})
    if "traces" in args.only or "floors" in args.only:
        needs.update({"git": "git", "sqlite3": "sqlite3", "g++": "g++", "gawk": "gawk",
                      "perl": "perl"})
    if "wine" in args.only:
        needs.update({"wine": "wine"})
        if args.build:
            needs.update({"i686-w64-mingw32-g++": "g++-mingw-w64-i686",
                          "i686-w64-mingw32-gcc": "gcc-mingw-w64-i686"})
    if args.cpu is not None:
        needs["taskset"] = "util-linux"
    for program, package in needs.items():
        if shutil.which(program) is None:
            fail(f"needs {program} (apt-get install {package})")
    if "traces" in args.only or "floors" in args.only:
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


def cache_values(folder):
    """The entries of a build tree's CMakeCache.txt, by name."""
    values = {}
    try:
        with open(os.path.join(folder, "CMakeCache.txt"), encoding="utf-8",
                  errors="replace") as f:
            for line in f:
                found = re.match(r"^([A-Za-z_][A-Za-z0-9_]*):[A-Z]+=(.*)$", line.rstrip("\n"))
                if found:
                    values[found.group(1)] = found.group(2)
    except OSError:
        pass
    return values


def option_mismatches(cache, options):
    """The fixed options a cache does not hold as fixed, one string each."""
    out = []
    for name, want in options.items():
        if name not in cache:
            out.append(f"{name} unset (wants {want!r})")
        elif cache[name] != want:
            out.append(f"{name}={cache[name]} (wants {want or repr(want)})")
    return out


def build(names, log_name="build.log"):
    """Configures and builds each tree with its fixed options."""
    log = os.path.join(OUT, log_name)
    open(log, "w").close()
    for name in names:
        preset, options, targets = TREES[name]
        print(f"write_results: building {tree(name)} (preset {preset}, fixed options)",
              file=sys.stderr)
        run(["cmake", "--preset", preset, "-B", tree(name)] +
            [f"-D{k}={v}" for k, v in options.items()], log)
        run(["cmake", "--build", tree(name), "-j6", "--target"] + targets, log)


def check_trees(names):
    """With --no-build: every tree there, with the fixed options."""
    for name in names:
        cache = cache_values(os.path.join(ROOT, tree(name)))
        if not cache:
            fail(f"{tree(name)} is not built: run without --no-build once")
        wrong = option_mismatches(cache, TREES[name][1])
        if wrong:
            fail(f"{tree(name)} was configured with {', '.join(wrong)}: run without --no-build")


def build_options(names):
    """The page's line on what was measured: each tree and its options."""
    out = []
    for name in names:
        cache = cache_values(os.path.join(ROOT, tree(name)))
        shown = [f"{k}={cache.get(k, '')}" for k in TREES[name][1]]
        shown += [f"{k}={cache[k]}" for k in SHOWN_CACHE if k in cache]
        out.append(f"`{tree(name)}` (preset {TREES[name][0]}): " + ", ".join(shown))
    return "; ".join(out)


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
    model = tool_common.cpu_model()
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
             "build/results/release/bench/zolbin_bench </dev/null >/dev/null")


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
    replay = os.path.join(tree("release"), "replay", "zolbin_replay")
    if not os.access(os.path.join(ROOT, replay), os.X_OK):
        fail(f"{replay} not found: run without --no-build")
    command = [replay, "--memory", "--program", "--runs", str(args.runs)]
    shown, tables, code, err = tool_table(args, command, "memory")
    if code == 2:
        return []  # a replay without --memory or --program
    chart = os.path.join("build", "results", "memory_program.png")
    chart_command = ["tools/memory_chart.py", "--program", "--replay", replay, "--out", chart]
    chart_note = ""
    why_not = chart_missing("tools/memory_chart.py")
    if why_not:
        chart_note = f" No chart: {why_not}."
    else:
        done = subprocess.run(chart_command, cwd=ROOT, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True)
        if done.returncode == 0:
            shown += "\n" + shlex.join(chart_command)
            chart_note = f" The chart of the samples is drawn into `{chart}` (not committed)."
        else:
            last = done.stderr.strip().splitlines()[-1:] or [f"status {done.returncode}"]
            chart_note = f" No chart: `{shlex.join(chart_command)}` said: {last[0]}."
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
    replay = os.path.join(tree("release"), "replay", "zolbin_replay")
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
    binary = os.path.join(tree("bench"), "microbench", "zb_scale_bench")
    if not os.access(os.path.join(ROOT, binary), os.X_OK):
        fail(f"{binary} not found: run without --no-build")
    out = os.path.join("build", "results", "scale.json")
    live = "(1000|10000)" if args.quick else "[0-9]+"
    list_filter = f"--benchmark_filter=BM_churn_(zb_alloc|malloc|free_list)/live:{live}/"
    listed = subprocess.run([binary, list_filter, "--benchmark_list_tests"], cwd=ROOT,
                            stdin=subprocess.DEVNULL, capture_output=True, text=True)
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
    # As run: each listed case alone, in a process of its own, round by round.
    one_case = (shlex.join(pinned(args, [binary])) + ' "--benchmark_filter=^$case\\$" ' +
                shlex.join([min_time, "--benchmark_format=json"]))
    shown = (f"mkdir -p {os.path.dirname(out)}\n"
             f"for round in $(seq {args.runs}); do\n"
             f"  for case in $({shlex.join([binary, list_filter, '--benchmark_list_tests'])} "
             f"| sort -s -t/ -k2,2 -k3,3V); do\n"
             f"    {one_case}\n"
             f"  done\n"
             f"done >{out}")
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
    for peer, said in (("platform malloc", "the platform `malloc` time"),
                       ("glibc, huge pages", "glibc's time on huge pages")):
        rows = [r for r in table_rows(traces) if r.get("malloc peer") == peer
                and r.get("zb_alloc / peer")]
        if rows:
            out.append(f"- Recorded programs, `zb_alloc` time over {said}: " +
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


def chart_missing(tool):
    """Why the tool cannot draw, asked of the interpreter it runs under (its
    first line), or "" when it can."""
    with open(os.path.join(ROOT, tool), encoding="utf-8") as f:
        first = f.readline()
    interpreter = first[2:].split()[0] if first.startswith("#!") else sys.executable
    done = subprocess.run([interpreter, "-c", "import matplotlib"], capture_output=True)
    if done.returncode != 0:
        return (f"{interpreter}, which runs {tool}, cannot import matplotlib "
                "(apt-get install python3-matplotlib)")
    return ""


def huge_pages_setting():
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            found = re.search(r"\[(\w+)\]", f.read())
            return found.group(1) if found else "unknown"
    except OSError:
        return "not offered by this kernel"


# --- Instructions per request against the floor -------------------------------------

def pool_classes(replay):
    """The pool's classes as (smallest, largest) request, as the replay's
    memory report gives them, and one above the largest for the blocks
    that go to the process heap."""
    probe = os.path.join(OUT, "classes.zbt")
    floors.write_probe(probe, 1, pairs=1)
    done = subprocess.run([os.path.join(ROOT, replay), "--memory", "--json", "--runs", "1", probe],
                          capture_output=True)
    try:
        found = json.loads(tool_common.decode(done.stdout))["traces"][0]["memory"]["peak"]
        classes = [(c["min_size"], c["max_size"]) for c in found["zb_alloc"]["classes"]]
    except (ValueError, KeyError, IndexError, TypeError):
        fail(f"{replay} --memory --json gave no classes (status {done.returncode})", 1)
    top = classes[-1][1]
    return classes + [(top + 1, 2 * top)]


def floor_section(args):
    replay = os.path.join(tree("release"), "replay", "zolbin_replay")
    folder = os.path.join("build", "results", "traces")
    scratch = os.path.join(OUT, "floors")
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    print("write_results: floors: callgrind over the zb_alloc side of probes and traces",
          file=sys.stderr)
    classes = pool_classes(replay)
    costs = floors.probe_costs(os.path.join(ROOT, replay), classes, scratch)
    listed = subprocess.run([os.path.join(ROOT, replay), "--json", "--runs", "1", "--keep-going"] +
                            sorted(glob.glob(os.path.join(ROOT, folder, "*", "*.zbt"))),
                            capture_output=True)
    try:
        traces = json.loads(tool_common.decode(listed.stdout))["traces"]
    except (ValueError, KeyError, TypeError):
        fail(f"{replay} --json could not read {folder}", 1)
    files = [t["file"] for t in traces if not t["too_short"]]
    labels = compare_allocators.file_labels(files, {t["file"]: t["program"] for t in traces})
    lines = ["| trace | requests | zb_alloc (instructions/request) | floor (instructions/request) "
             "| zb_alloc / floor |", "|---|---:|---:|---:|---:|"]
    for trace in traces:
        if trace["file"] not in files:
            continue
        measured = sum(floors.zb_side_instructions(os.path.join(ROOT, replay), trace["file"], f,
                                                   scratch) for f in floors.ENTRY_POINTS)
        ops, requests = floors.pool_ops(trace["file"])
        floor = floors.floor_per_request(ops, requests, costs)
        per = measured / trace["replayed"]
        lines.append(f"| {labels[trace['file']]} | {trace['replayed']:,} | {per:.1f} "
                     f"| {floor:.1f} | {per / floor:.2f} |" if floor else
                     f"| {labels[trace['file']]} | {trace['replayed']:,} | {per:.1f} | | |")
    probe_rows = ["| request size (bytes) | zb_alloc | zb_free |", "|---:|---:|---:|"] + [
        f"| {size:,} | {costs[('alloc', size)]:.1f} | {costs[('free', size)]:.1f} |"
        for size in sorted({s for _, s in costs})]
    return ["## Instructions per request against the floor",
            "Instructions inside `zb_alloc` and `zb_free` on the `zb_alloc` side of one replay "
            "of each trace of 10000 requests or more, per request replayed, counted by "
            "callgrind (`--toggle-collect` on each entry point). The floor is the trace's "
            "requests each at the cheapest path for its size: the cost measured in a "
            f"near-empty pool (a probe trace that keeps {floors.PROBE_KEPT} blocks of one size "
            f"and allocates and releases one more {floors.PROBE_PAIRS:,} times), for the "
            "largest probed size at or below the request's own, in its own class; a realloc is "
            "an allocation and a release, as the replay makes it on the pool side. Made by "
            "`tools/floors.py` from this command.",
            "```sh\nfor trace in build/results/floors/probe-*.zbt "
            f"{folder}/*/*.zbt; do\n"
            "  for entry in zb_alloc zb_free; do\n"
            "    valgrind --tool=callgrind --toggle-collect=$entry "
            f"--callgrind-out-file=build/results/floors/$entry-%p.out {replay} --runs 1 "
            "\"$trace\"\n"
            "  done\n"
            "done   # each child's totals: line; the zb_alloc side's is the largest\n```",
            "\n".join(lines),
            "The probes, instructions per call in a near-empty pool:",
            "\n".join(probe_rows)]


# --- The program under wine ------------------------------------------------------

# The counter's frequency and the smallest step between two readings, as
# the Windows program's counter (QueryPerformanceCounter) gives them.
COUNTER_PROBE = r"""#include <windows.h>
#include <stdio.h>
int main(void) {
    LARGE_INTEGER frequency, before, after;
    long long step = -1;
    QueryPerformanceFrequency(&frequency);
    for (int i = 0; i < 10000; ++i) {
        QueryPerformanceCounter(&before);
        do QueryPerformanceCounter(&after); while (after.QuadPart == before.QuadPart);
        if (step < 0 || after.QuadPart - before.QuadPart < step) step = after.QuadPart - before.QuadPart;
    }
    printf("%lld %lld\n", (long long)frequency.QuadPart, step);
    return 0;
}
"""


def wine_environment():
    env = dict(os.environ, WINEDEBUG="-all")
    # A prefix of its own unless the caller names one.
    env.setdefault("WINEPREFIX", os.path.join(OUT, "wine"))
    return env


def wine_table(runs, shape, frequency):
    """The table of the program's tests under wine: medians of each side's
    ticks, and of the ratio taken inside each run."""
    tests, (peer_side, pool_side), _ = shape
    lines = [f"| test | {peer_side} (ticks) | {pool_side} (ticks) | {pool_side} / {peer_side} "
             "| ratio spread |", "|---|---:|---:|---:|---|"]
    for test in tests:
        peer = [r[(test, peer_side)] for r in runs]
        pool = [r[(test, pool_side)] for r in runs]
        figures = tool_common.ratio_figures(pool, peer)
        ratio = f"{figures[0]:.3f} | {figures[1]:.3f} to {figures[2]:.3f}" if figures else " | "
        lines.append(f"| {test} | {statistics.median(peer):,.0f} | {statistics.median(pool):,.0f} "
                     f"| {ratio} |")
    return "\n".join(lines)


def wine(args):
    """The 32-bit Windows program's three tests under wine, as a section."""
    exe = os.path.join(tree("windows"), "bench", "zolbin_bench.exe")
    if not os.access(os.path.join(ROOT, exe), os.R_OK):
        fail(f"{exe} not found: run without --no-build")
    env = wine_environment()
    probe_source = os.path.join(OUT, "counter_probe.c")
    probe = os.path.join(OUT, "counter_probe.exe")
    with open(probe_source, "w") as f:
        f.write(COUNTER_PROBE)
    log = os.path.join(OUT, "wine.log")
    open(log, "w").close()
    run(["i686-w64-mingw32-gcc", "-O1", "-o", probe, probe_source], log)
    print("write_results: wine: the counter's resolution (the first start of a wine prefix "
          "takes a while)", file=sys.stderr)
    done = subprocess.run(["wine", probe], cwd=ROOT, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=600)
    try:
        frequency, step = (int(v) for v in done.stdout.split()[:2])
    except ValueError:
        fail(f"wine {os.path.relpath(probe, ROOT)} printed no counter frequency "
             f"(status {done.returncode})", 1)
    shape = tool_common.report_shape()
    one = pinned(args, ["wine", exe])
    shown = (f"for run in $(seq {args.runs}); do {shlex.join(one)} </dev/null; done   "
             f"# WINEDEBUG=-all, WINEPREFIX={os.path.relpath(env['WINEPREFIX'], ROOT)}")
    print(f"write_results: wine: {shown}", file=sys.stderr)
    runs = []
    for _ in range(args.runs):
        started = time.monotonic_ns()
        done = subprocess.run(one, cwd=ROOT, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=600)
        elapsed = (time.monotonic_ns() - started) * frequency // 10**9
        if done.returncode != 0:
            fail(f"`{shlex.join(one)}` ended with status {done.returncode}", 1)
        try:
            runs.append(tool_common.parse_report(tool_common.decode(done.stdout), shape, elapsed))
        except tool_common.ReportError as error:
            fail(f"`{shlex.join(one)}`: its report cannot be read: {error}", 1)
    return ["## The program under wine (its own target, 32-bit Windows)",
            "The cross-built 32-bit program, run whole under wine as a user runs it, each run "
            "timing both sides; a row sums a test's two phases over both passes. Medians "
            f"of {args.runs} runs, and the ratio's spread from its lowest to its highest run. "
            f"Ticks are QueryPerformanceCounter's: {frequency:,} a second under this wine "
            f"(a tick is {1e9 / frequency:g} ns); the smallest step seen between two readings "
            f"was {step:,} tick(s), {step * 1e9 / frequency:g} ns "
            f"(`wine {os.path.relpath(probe, ROOT)}`, built by this command).",
            f"```sh\n{shown}\n```", wine_table(runs, shape, frequency)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--docs", action="store_true",
                        help="write docs/results.md (otherwise build/results/results.md); "
                             "a whole run only")
    parser.add_argument("--cpu", type=int, help="pin every timed run to this CPU (taskset -c)")
    parser.add_argument("--runs", type=int,
                        help=f"runs per peer and repetitions (default {DOCS_RUNS_MIN})")
    parser.add_argument("--quick", action="store_true",
                        help="3 runs, short benchmark cases: to try the command, not to quote")
    parser.add_argument("--no-build", dest="build", action="store_false",
                        help="measure its own build folders as they are built (refused when "
                             "their options are not the fixed ones)")
    parser.add_argument("--only", default=",".join(PARTS),
                        help=f"comma-separated parts: {', '.join(PARTS)} (default all)")
    args = parser.parse_args()
    given_only = args.only
    args.only = [p for p in args.only.split(",") if p]
    if any(p not in PARTS for p in args.only) or not args.only:
        fail(f"--only takes some of {', '.join(PARTS)}")
    if args.runs is None:
        args.runs = 3 if args.quick else DOCS_RUNS_MIN
    if args.runs < 1:
        fail("--runs needs a count of at least 1")
    if args.docs and (args.quick or set(args.only) != set(PARTS) or args.runs < DOCS_RUNS_MIN):
        what = ("--quick" if args.quick else f"--only {given_only}"
                if set(args.only) != set(PARTS) else f"--runs {args.runs}")
        fail(f"--docs writes the committed page from a whole run, not with {what}: every "
             f"part, {DOCS_RUNS_MIN} runs or more")
    if args.cpu is not None and args.cpu not in os.sched_getaffinity(0):
        fail(f"--cpu {args.cpu}: not a CPU this process may run on "
             f"({', '.join(str(c) for c in sorted(os.sched_getaffinity(0)))})")
    check_needs(args)

    command = shlex.join(["tools/write_results.py"] + sys.argv[1:])
    started = datetime.datetime.now(datetime.timezone.utc)
    load_at_start = load()
    os.makedirs(OUT, exist_ok=True)
    names = trees_for(args.only)
    if args.build:
        build(names)
    else:
        check_trees(names)
    head = commit()
    status = 0
    sections = []
    release = tree("release")

    program = ""
    if "program" in args.only:
        binary = os.path.join(release, "bench", "zolbin_bench")
        if not os.access(os.path.join(ROOT, binary), os.X_OK):
            fail(f"{binary} not found: run without --no-build")
        shown, report, code, err = tool_table(args, [binary], "one report")
        status |= code != 0
        sections += ["## One report",
                     "One run of the program on this machine, as it prints its report "
                     "(standard input at its end, so it does not wait for a key). Ticks are "
                     "nanoseconds on Linux; one run is one sample, the medians are below.",
                     f"```sh\n{shown} </dev/null\n```",
                     f"```text\n{report or err}\n```"]
        shown, program, code, err = tool_table(
            args, ["tools/compare_allocators.py", "--program", binary, "--runs", str(args.runs)],
            "program")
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
    folder = os.path.join("build", "results", "traces")
    recorder = os.path.join(release, "recorder", "libzb_recorder.so")
    record = ["tools/record_traces.sh", folder]
    if "traces" in args.only or "floors" in args.only:
        log = os.path.join(OUT, "record.log")
        open(log, "w").close()
        print(f"write_results: recording into {folder}", file=sys.stderr)
        run(record, log, env=dict(os.environ, ZB_RECORDER=os.path.join(ROOT, recorder)))
    if "traces" in args.only:
        command_traces = ["tools/compare_allocators.py", "--traces", folder, "--replay",
                          os.path.join(release, "replay", "zolbin_replay"), "--runs",
                          str(args.runs)]
        why_not = chart_missing("tools/compare_allocators.py")
        chart = os.path.join("build", "results", "replay_ratios.png")
        if not why_not:
            command_traces += ["--chart", chart]
        shown, traces, code, err = tool_table(args, command_traces, "traces")
        status |= code not in (0, 3)
        note = (f"The chart of these ratios is drawn into `{chart}` (not committed)."
                if not why_not else f"No chart: {why_not}.")
        sections += ["## Recorded programs",
                     "`tools/record_traces.sh` records six programs doing fixed work (its "
                     "`--help` says what each does); each trace of 10000 requests or more is "
                     "replayed by `zolbin_replay` through the peer's `malloc` and through "
                     "`zb_alloc`, each side in a process of its own; shorter traces get a row "
                     "saying so. Nanoseconds per request, medians, and the ratio's spread. "
                     "Peak RSS is each side's growth of its resident set; the pool's peak "
                     "held is the heap bytes of its chunks and large blocks. "
                     "\"glibc, huge pages\" is the platform malloc with "
                     "`GLIBC_TUNABLES=glibc.malloc.hugetlb=1` (transparent huge pages: "
                     f"{huge_pages_setting()} on this machine). " + note,
                     f"```sh\nZB_RECORDER={recorder} {shlex.join(record)}\n{shown}\n```",
                     traces or "(no table)"] + status_note(code, err)
        sections += explaining(args, folder)

    scale_ratios = {}
    if "scale" in args.only:
        shown, table, scale_ratios = scale(args)
        sections += ["## Steady churn at 10^3 to 10^6 live blocks",
                     "`microbench/scale_bench.cpp`: N blocks live, each step gives back a "
                     "random one and allocates a block of a random size in its place. "
                     "Nanoseconds per replacement (one release and one allocation): the "
                     f"median of {args.runs} rounds, lowest to highest in brackets. In each "
                     "round the sides of a case run one after the other, each in a process "
                     "of its own, so that no side's figure rests on what ran before it; the "
                     "ratio is taken inside each round, and its median and spread are shown. "
                     "The free-list floor is skipped where it would reserve more than 16 GiB.",
                     f"```sh\n{shown}\n```", table]

    if "floors" in args.only:
        sections += floor_section(args)

    if "wine" in args.only:
        sections += wine(args)

    peers = peers_found()
    top = ["# Results",
           "",
           "Written by a command; do not edit by hand. To measure again, run the command "
           "below from the repository root (a few minutes; `--quick` to try it, into "
           "build/results) and commit the new page.",
           "",
           f"- Command: `{command}`",
           f"- Date: {started:%Y-%m-%d}",
           f"- Commit: {head}",
           f"- Machine: {machine()}",
           f"- Built by the command, with fixed options: {build_options(names)}",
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
    tool_common.run_main(TOOL, main)
