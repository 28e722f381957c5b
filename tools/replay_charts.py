"""What the charts of an untimed pass of zolbin_replay share: the JSON read
and refused in one line, the output folder, and one PNG per trace with the
tools' footer."""

import argparse
import json
import os

import tool_common

EXIT_BAD_INPUT = 2


def fail(tool, message):
    tool_common.give_up(tool, message, EXIT_BAD_INPUT)


def read_traces(tool, path, key, option):
    """The traces of the replay's JSON at `path` that hold `key`."""
    try:
        with open(path, encoding="utf-8") as f:
            replay = json.load(f)
        traces = [t for t in replay["traces"] if key in t]
    except OSError as e:
        fail(tool, f"{path}: {e.strerror}")
    except (ValueError, KeyError, TypeError):
        fail(tool, f"{path}: not the JSON of zolbin_replay --json")
    if not traces:
        fail(tool, f"{path}: no {key} pass in it (run zolbin_replay {option} --json)")
    return traces


def main(tool, description, key, option, draw):
    """Draws every trace of the JSON named on the command line with
    draw(trace, path, plt), which returns the figure, into
    OUT_FOLDER/<trace>-<key>.png."""
    tool_common.run_main(tool, lambda: draw_all(tool, description, key, option, draw))


def draw_all(tool, description, key, option, draw):
    parser = argparse.ArgumentParser(prog=tool, description=description)
    parser.add_argument("json", help=f"the output of zolbin_replay {option} --json")
    parser.add_argument("out", help="an existing folder for the PNGs")
    args = parser.parse_args()
    if not os.path.isdir(args.out):
        fail(tool, f"{args.out}: no such folder")
    traces = read_traces(tool, args.json, key, option)
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        fail(tool, "needs matplotlib: install the package python3-matplotlib")
    for trace in traces:
        stem = os.path.splitext(os.path.basename(trace["file"]))[0]
        path = os.path.join(args.out, f"{stem}-{key}.png")
        figure = draw(trace, path, plt)
        figure.text(0.01, 0.01, tool_common.footer(), fontsize=7, color="#555555")
        figure.tight_layout(rect=(0, 0.03, 1, 1))
        try:
            figure.savefig(path, dpi=100, format="png")
        except OSError as e:
            fail(tool, f"{path}: {e.strerror}")
        finally:
            plt.close(figure)
        print(f"{tool}: {path}")
