"""What the charts of an untimed pass of zolbin_replay share: the JSON read
and refused in one line, the output folder, and one PNG per trace."""

import argparse
import json
import os
import sys

EXIT_BAD_INPUT = 2


def fail(tool, message):
    print(f"{tool}: {message}", file=sys.stderr)
    sys.exit(EXIT_BAD_INPUT)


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
    draw(trace, path, plt) into OUT_FOLDER/<trace>-<key>.png."""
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
        draw(trace, path, plt)
        print(f"{tool}: {path}")
