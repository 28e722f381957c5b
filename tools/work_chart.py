#!/usr/bin/python3
"""Draws the pool's work per class of a replay, one PNG per trace: where
each class's allocations were placed (at the first probe, in its window, or
further: a later probe or a search), and what its releases cost (into a chunk
that was not current, with a measure of the merged run), with the groups
read per search and the requests to the process heap above the bars.

Reads the JSON of `zolbin_replay --work --json` (see docs/explaining.md).

Usage: tools/work_chart.py [-h] JSON OUT_FOLDER
Writes OUT_FOLDER/<trace>-work.png for every trace with a work pass.
Needs Debian's python3-matplotlib.
"""

import os

import replay_charts


def shares(c):
    """Per cent of a class's allocations at the first probe, in its window
    and further on; of its releases into another chunk and with a measure."""
    def pct(part, whole):
        return 100.0 * part / whole if whole else 0.0
    a, r = c["allocations"], c["releases"]
    further = a - c["first_probe_hits"] - c["window_hits"]
    return {"first_probe": pct(c["first_probe_hits"], a), "window": pct(c["window_hits"], a),
            "further": pct(further, a), "elsewhere": pct(c["releases_elsewhere"], r),
            "measured": pct(c["bound_measures"], r)}


def draw(trace, path, plt):
    classes = trace["work"]["classes"]
    labels = [f"{c['min_size']}-{c['max_size']} B\n{c['allocations']:,}" for c in classes]
    s = [shares(c) for c in classes]
    x = range(len(classes))
    figure, (left, right) = plt.subplots(1, 2, figsize=(12, 4.5))
    bottom = [0.0] * len(classes)
    for key, label, colour in (("first_probe", "at the first probe", "#4c72b0"),
                               ("window", "in the first probe's window", "#8172b2"),
                               ("further", "a later probe or a search", "#dd8452")):
        values = [v[key] for v in s]
        left.bar(x, values, bottom=bottom, label=label, color=colour)
        bottom = [b + v for b, v in zip(bottom, values)]
    for i, c in enumerate(classes):
        left.text(i, 101, f"{c['groups_per_search']:.2f} groups\nper search", ha="center",
                  va="bottom", fontsize=7)
    left.set_ylim(0, 120)
    left.set_title("where allocations were placed (% of the class's)")
    left.set_xticks(list(x), labels, fontsize=8)
    left.set_xlabel("class (bytes) and its allocations")
    left.legend(fontsize=7, loc="lower right")
    width = 0.4
    right.bar([i - width / 2 for i in x], [v["elsewhere"] for v in s], width,
              label="into a chunk not current", color="#ccb974")
    right.bar([i + width / 2 for i in x], [v["measured"] for v in s], width,
              label="measured their merged run", color="#937860")
    for i, c in enumerate(classes):
        right.text(i, 101, f"{c['heap_requests']:,} heap\nrequests", ha="center", va="bottom",
                   fontsize=7)
    right.set_ylim(0, 120)
    right.set_title("what releases cost (% of the class's releases)")
    right.set_xticks(list(x), [f"{c['min_size']}-{c['max_size']} B\n{c['releases']:,}"
                               for c in classes], fontsize=8)
    right.set_xlabel("class (bytes) and its releases")
    right.legend(fontsize=7, loc="lower right")
    larger = trace["work"]["larger"]["heap_requests"]
    figure.suptitle(f"{trace['program']} ({os.path.basename(trace['file'])}): the pool's work "
                    f"per class; {larger:,} heap requests for blocks above the classes")
    return figure


if __name__ == "__main__":
    replay_charts.main("work_chart", "Draws the pool's work per class, one PNG per trace.",
                       "work", "--work", draw)
