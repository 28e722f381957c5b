"""What the Python tools share: the one-line refusal, the footer that names
the machine, the commit and the date, the report's strings (read from
bench/expected_report.txt, the file the C++ tests read too), the parsing of
the report's ticks, and the figures taken from runs (medians, ratios).

Standard library only, so that Debian's python3 runs it as installed.
"""

import datetime
import os
import platform
import re
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXPECTED_REPORT = os.path.join(ROOT, "bench", "expected_report.txt")

EXIT_BAD_USAGE = 2
# What a shell reports for a program that SIGPIPE ended: a reader that
# stopped early (`| head`) reads the tools as it reads any other program.
EXIT_BROKEN_PIPE = 141

# The report prints the low 32 bits of a phase's ticks as a signed number:
# a phase of 2^31 ticks or more is printed negative, and one of 2^32 or more
# wraps to any value, so a run that lasted that long cannot be read.
TICKS_WRAP = 2**32
TICKS_SIGNED_LIMIT = 2**31


def give_up(tool, line, status=EXIT_BAD_USAGE):
    """One line on standard error, then the exit status."""
    print(f"{tool}: {line}", file=sys.stderr)
    sys.exit(status)


def run_main(tool, main):
    """Runs main(); a reader that closes standard output early (`| head`)
    gets one line on standard error and EXIT_BROKEN_PIPE, not a traceback."""
    try:
        main()
        sys.stdout.flush()
    except BrokenPipeError:
        # Standard output is gone: point it at nothing so that the
        # interpreter's last flush stays quiet.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        print(f"{tool}: standard output closed before the end (broken pipe)", file=sys.stderr)
        sys.exit(EXIT_BROKEN_PIPE)
    except KeyboardInterrupt:
        print(f"{tool}: interrupted", file=sys.stderr)
        sys.exit(130)


def decode(data):
    """A program's output as text; bytes that are not UTF-8 (a program named
    in another encoding) are kept as lone surrogates, which JSON parsing
    passes through and printable() shows as \\xNN."""
    return data.decode("utf-8", errors="surrogateescape")


def printable(text):
    """Text for one line of a message or one Markdown cell: control
    characters escaped, so that a name holding a newline or a '|' neither
    splits a line nor a table."""
    out = []
    for ch in text:
        if ch == "|":
            out.append("\\|")
        elif ch < " " or ch == "\x7f":
            out.append(f"\\x{ord(ch):02x}")
        elif "\udc80" <= ch <= "\udcff":
            out.append(f"\\x{ord(ch) - 0xdc00:02x}")
        else:
            out.append(ch)
    return "".join(out)


def check_output_folder(tool, option, path):
    """Refuses an output file whose folder does not exist, before any work
    (a folder that is a file is left to the write, which says so)."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.exists(folder):
        give_up(tool, f"{option} {path}: no folder {folder}")


# --- The machine, the commit and the date --------------------------------------

def cpu_model():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as info:
            found = re.search(r"^model name\s*:\s*(.+)$", info.read(), re.MULTILINE)
            if found:
                model = found.group(1).strip()
    except OSError:
        pass
    return model


def commit_short():
    """The commit the tools run from, with -dirty for uncommitted changes."""
    try:
        return subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"],
                              capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown commit"


def footer(now=None):
    """Machine, commit and date, for a chart's last line."""
    now = now or datetime.datetime.now(datetime.timezone.utc)
    return (f"{platform.node()}, {cpu_model()}, {os.cpu_count()} CPUs · "
            f"commit {commit_short()} · {now:%Y-%m-%d %H:%M UTC}")


# --- The program's report ------------------------------------------------------

TEST_LINE = re.compile(r"^(?P<test>.+) Test - generating")
SIDE_LINE = re.compile(r"^Function: (?P<side>.+) - in progress")
TICKS_FIELD = re.compile(r"#+$")


def report_shape(path=EXPECTED_REPORT):
    """(tests, sides, phase labels) in the order the report prints them."""
    tests, sides, labels = [], [], []
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            test, side = TEST_LINE.match(line), SIDE_LINE.match(line)
            if test and test["test"] not in tests:
                tests.append(test["test"])
            elif side and side["side"] not in sides:
                sides.append(side["side"])
            elif TICKS_FIELD.search(line):
                label = TICKS_FIELD.sub("", line)
                if label not in labels:
                    labels.append(label)
    return tests, sides, labels


class ReportError(ValueError):
    """A report whose ticks cannot be summed as printed."""


def parse_report(text, shape=None, elapsed_ticks=None):
    """Ticks per (test, side), summed over the test's phases and passes.

    A printed phase below zero is one of 2^31 ticks or more, wrapped; a run
    of elapsed_ticks >= 2^32 (measured around the program, in the counter's
    ticks) may hold a phase wrapped to any value. Both raise ReportError:
    a wrapped figure is never summed."""
    tests, sides, labels = shape or report_shape()
    if elapsed_ticks is not None and elapsed_ticks >= TICKS_WRAP:
        raise ReportError(f"the run took {elapsed_ticks:,} ticks, 2^32 or more: a phase may "
                          "have wrapped in the report's 32 bits")
    ticks = {(t, s): 0 for t in tests for s in sides}
    seen = set()
    test = side = None
    for number, line in enumerate(text.splitlines(), 1):
        found = TEST_LINE.match(line)
        if found and found["test"] in tests:
            test, side = found["test"], None
            continue
        found = SIDE_LINE.match(line)
        if found and found["side"] in sides:
            side = found["side"]
            continue
        label = next((l for l in labels if line.startswith(l)), None)
        if label is None or test is None or side is None:
            continue
        field = line[len(label):].strip()
        if not re.fullmatch(r"-?\d+", field):
            raise ReportError(f"line {number}: {line.strip()!r}: not a count of ticks")
        value = int(field)
        if value < 0:
            raise ReportError(f"line {number}: {test}, {side}: {value} ticks printed: a phase "
                              f"of 2^31 ticks or more, wrapped in the report's 32 bits")
        ticks[(test, side)] += value
        seen.add((test, side))
    missing = [f"{t} / {s}" for t, s in ticks if (t, s) not in seen]
    if missing:
        raise ReportError(f"no ticks for {', '.join(missing)}")
    return ticks


# --- Figures from runs ---------------------------------------------------------

def ratio_figures(numerators, denominators):
    """(median, lowest, highest) of numerator / denominator run by run, the
    runs with a zero denominator left out; None when no run is left."""
    ratios = sorted(n / d for n, d in zip(numerators, denominators) if d > 0)
    if not ratios:
        return None
    return statistics.median(ratios), ratios[0], ratios[-1]


def median_per(total_per_run, count):
    """The median run's figure per unit of count (ticks per request), or
    None when there is nothing to divide by."""
    if count <= 0 or not total_per_run:
        return None
    return statistics.median(total_per_run) / count
