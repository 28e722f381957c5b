#!/usr/bin/python3
"""Draws the memory of a replay, one PNG per trace: the live bytes the
program asked for, what each side holds (the kernel's resident set, the
malloc side's heap statistics, what the pool holds), and the pool's bytes as
stacked parts, over the requests replayed.

The samples come from `zolbin_replay --memory --json`, run here; the
replay's own untimed passes take them (see docs/memory.md).

Usage: tools/memory_chart.py --out PNG [--replay PATH] [--every N]
           [--axis linear|log|zoom] [--program] [TRACE...]
With several workloads, each PNG is named after PNG with the workload's
name before the extension. Needs Debian's python3-matplotlib. Exit status:
0 every chart drawn, 2 bad input or a missing prerequisite (one line),
zolbin_replay's own status when it refuses a trace, 141 standard output
closed before the end (`| head`).
"""

import argparse
import json
import os
import subprocess
import sys

import tool_common

MIB = 1024 * 1024
EXIT_BAD_INPUT = 2

# The pool's parts, bottom up, as zolbin_replay groups them; they add up to
# what the pool holds.
# The colours of the pool's parts, in the order the replay lists them
# (memory.parts in its JSON, which names and labels each).
POOL_COLOURS = ["#4c72b0", "#8172b2", "#dd8452", "#ccb974", "#937860", "#c7c7c7"]


TOOL = "memory_chart"
AXES = ["linear", "log", "zoom"]


def fail(message):
    tool_common.give_up(TOOL, message, EXIT_BAD_INPUT)


def lines_top(series):
    """The highest point of the lines drawn over the pool's stacked parts:
    the zoomed axis ends a little above it."""
    keys = ["live_bytes", "zb_alloc_resident_bytes", "malloc_resident_bytes",
            "malloc_heap_held_bytes"]
    return max([v for k in keys for v in series.get(k, []) if v is not None] or [0])


def output_path(out, name, several):
    if not several:
        return out
    stem, extension = os.path.splitext(out)
    return f"{stem}-{name}{extension}"


def draw(trace, path, note, plt, ticker, axis="linear"):
    memory = trace["memory"]
    series = memory["series"]
    x = series["request"]

    def mib(values):
        return [None if v is None else v / MIB for v in values]

    figure, axes = plt.subplots(figsize=(11, 7.6))
    parts = memory["parts"]
    axes.stackplot(x, *[mib(series[part["key"]]) for part in parts],
                   labels=[part["label"] for part in parts],
                   colors=[POOL_COLOURS[i % len(POOL_COLOURS)] for i in range(len(parts))],
                   alpha=0.75, linewidth=0)
    axes.plot(x, mib(series["pool_held_bytes"]), color="#1f3a68", linewidth=1.2,
              label="zb_alloc: held (top of the parts)")
    axes.plot(x, mib(series["zb_alloc_resident_bytes"]), color="#1f3a68", linewidth=1.4,
              linestyle="--", label="zb_alloc: resident (kernel)")
    # Heap held before resident: where the two meet, the dashed line stays
    # visible on it.
    if any(v is not None for v in series["malloc_heap_held_bytes"]):
        axes.plot(x, mib(series["malloc_heap_held_bytes"]), color="#c44e52", linewidth=1.4,
                  label="malloc: heap held (mallinfo2)")
    axes.plot(x, mib(series["malloc_resident_bytes"]), color="#c44e52", linewidth=1.4,
              linestyle="--", label="malloc: resident (kernel)")
    # Under the other lines and wider than they are: where a side holds
    # just the live bytes, its line shows inside the black one.
    axes.plot(x, mib(series["live_bytes"]), color="black", linewidth=2.8, zorder=1.9,
              label="live bytes requested")
    peak = memory["peak"]
    if peak is not None:
        axes.axvline(peak["request"], color="black", linewidth=0.6, linestyle=":")
        # Near the right edge the label goes to the left of the line.
        left = peak["request"] > 0.7 * max(x[-1], 1)
        axes.annotate("peak of live bytes", (peak["request"], peak["live_bytes"] / MIB),
                      textcoords="offset points", xytext=(-4 if left else 4, 6),
                      ha="right" if left else "left", fontsize=8)
    axes.xaxis.set_major_formatter(ticker.StrMethodFormatter("{x:,.0f}"))
    axes.set_xlim(left=0, right=max(x[-1], 1))
    axes.set_ylim(bottom=0)
    ylabel = "MiB (growth over the replay)"
    if axis == "log":
        # Linear below 1/64 MiB, where the first samples sit at zero.
        axes.set_yscale("symlog", linthresh=1 / 64)
        axes.set_ylim(bottom=0)
        ylabel += ", log scale above 1/64 MiB"
    elif axis == "zoom":
        top = lines_top(series) / MIB
        axes.set_ylim(bottom=0, top=max(top * 1.15, 1 / 64))
        ylabel += ", zoomed to the lines (the stacked parts cut off)"
    axes.set_xlabel("requests replayed")
    axes.set_ylabel(ylabel)
    workload = trace_name(trace)
    if workload == "program":
        workload = "the benchmark's three tests (--program)"
    axes.set_title(f"Memory over the replay of {workload}: zb_alloc against malloc\n"
                   f"{len(x)} samples, one every {memory['every']} requests, "
                   "in untimed passes", fontsize=11)
    axes.grid(True, linewidth=0.3)
    # Below the plot, so that the requests get the figure's whole width.
    axes.legend(loc="upper center", bbox_to_anchor=(0.5, -0.09), ncol=2, fontsize=8,
                frameon=False)
    figure.text(0.01, 0.01, note, fontsize=7, color="#555555")
    figure.tight_layout(rect=(0, 0.03, 1, 1))
    try:
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        figure.savefig(path, dpi=100, format="png")
    except OSError as error:
        fail(f"cannot write {path}: {error.strerror or error}")
    plt.close(figure)


def trace_name(trace):
    """The trace's file name without .zbt; the program's workload as the
    replay names it."""
    name = tool_common.printable(os.path.basename(trace["file"]))
    return name[:-4] if name.endswith(".zbt") else name


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("traces", nargs="*", metavar="TRACE",
                        help="trace files (*.zbt) to replay and draw, one PNG each")
    parser.add_argument("--out", required=True, metavar="PNG",
                        help="the PNG to draw into; its folder must exist")
    parser.add_argument("--replay", default="build/release/replay/zolbin_replay",
                        help="the replay program (default build/release/replay/zolbin_replay)")
    parser.add_argument("--axis", choices=AXES, default="linear",
                        help="the MiB axis: linear (default); log, so that lines far below "
                             "the pool's chunk bytes read too; zoom, cut a little above the "
                             "highest line, the stacked parts clipped")
    parser.add_argument("--every", type=int, metavar="N",
                        help="a sample every N requests (default: about 1000 samples)")
    parser.add_argument("--program", action="store_true",
                        help="the benchmark's own three tests as a workload")
    # Every refusal is one line and exit 2, argparse's own too.
    parser.error = fail
    args = parser.parse_args()
    if not args.traces and not args.program:
        fail("no trace given (and no --program)")
    if not args.out.lower().endswith(".png"):
        fail(f"--out needs a file name ending in .png, not {args.out}")
    tool_common.check_output_folder(TOOL, "--out", args.out)
    if args.every is not None and args.every < 1:
        fail("--every needs a count of at least 1")
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib import ticker
    except ImportError:
        fail("matplotlib is missing: apt-get install python3-matplotlib")
    if not os.access(args.replay, os.X_OK):
        fail(f"{args.replay} not found: build it with `cmake --workflow --preset test`")

    command = [args.replay, "--memory", "--json", "--runs", "1"]
    if args.every:
        command += ["--memory-every", str(args.every)]
    if args.program:
        command.append("--program")
    done = subprocess.run(command + args.traces, stdin=subprocess.DEVNULL, capture_output=True,
                          check=False)
    if done.returncode != 0:
        lines = tool_common.decode(done.stderr).strip().splitlines()
        print(tool_common.printable(lines[0]) if lines else
              f"zolbin_replay failed ({done.returncode})", file=sys.stderr)
        sys.exit(done.returncode)
    try:
        traces = json.loads(tool_common.decode(done.stdout))["traces"]
    except (ValueError, KeyError, TypeError):
        fail(f"{args.replay} --json printed no JSON with traces")
    note = tool_common.footer()
    for trace in traces:
        path = output_path(args.out, trace_name(trace), len(traces) > 1)
        draw(trace, path, note, plt, ticker, args.axis)
        print(path)


if __name__ == "__main__":
    tool_common.run_main(TOOL, main)
