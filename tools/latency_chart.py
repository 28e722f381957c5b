#!/usr/bin/python3
"""Draws the latency of single requests of a replay, one PNG per trace: for
allocations, reallocations and releases, both sides' share of requests that
took longer than each duration, on log scales, so that the tails show.

Reads the JSON of `zolbin_replay --latency --json` (see docs/explaining.md).

Usage: tools/latency_chart.py [-h] JSON OUT_FOLDER
Writes OUT_FOLDER/<trace>-latency.png for every trace with a latency pass.
Needs Debian's python3-matplotlib.
"""

import os

import replay_charts

KINDS = ("allocations", "reallocations", "releases")
SIDES = (("malloc", "#dd8452"), ("zb_alloc", "#4c72b0"))


def tail_shares(buckets):
    """(top of each bucket in ns, share of requests that took longer), from
    the replay's buckets [low_ns, high_ns, count]."""
    total = sum(count for _, _, count in buckets)
    points, seen = [], 0
    for _, high, count in buckets:
        seen += count
        points.append((high, (total - seen) / total if total else 0.0))
    return points


def draw(trace, path, plt):
    latency = trace["latency"]
    kinds = [k for k in KINDS if latency["malloc"][k]["count"] or latency["zb_alloc"][k]["count"]]
    figure, axes = plt.subplots(1, len(kinds), figsize=(5 * len(kinds), 4.2), squeeze=False)
    clock = latency["clock_cost_ns"]["p50_ns"]
    for axis, kind in zip(axes[0], kinds):
        for side, colour in SIDES:
            h = latency[side][kind]
            points = [(x, y) for x, y in tail_shares(h["buckets"]) if y > 0]
            if points:
                axis.step(*zip(*points), where="post", color=colour,
                          label=f"{side}: p99 {h['p99_ns']:.0f} ns, p99.9 {h['p99_9_ns']:.0f} ns")
        axis.axvline(clock, color="grey", linestyle=":", label=f"one counter reading {clock:.0f} ns")
        axis.set_xscale("log")
        axis.set_yscale("log")
        axis.set_title(f"{kind} ({latency['malloc'][kind]['count']:,})")
        axis.set_xlabel("time of one request (ns, log)")
        axis.set_ylabel("share of requests that took longer (log)")
        axis.legend(fontsize=7)
    name = os.path.basename(trace["file"])
    figure.suptitle(f"{trace['program']} ({name}): latency of single requests, "
                    f"timed by {latency['counter']}")
    return figure


if __name__ == "__main__":
    replay_charts.main("latency_chart",
                       "Draws both sides' latency of single requests, one PNG per trace.",
                       "latency", "--latency", draw)
