#!/usr/bin/python3
"""The Python tools' figures on fixed inputs, and the tools run whole
against a stand-in zolbin_replay that prints a fixed JSON answer.

    python3 -m unittest discover -s tools -p 'test_*.py'
"""

import contextlib
import io
import json
import os
import re
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True

import compare_allocators  # noqa: E402
import floors  # noqa: E402
import tool_common  # noqa: E402
import write_results  # noqa: E402

PYTHON = sys.executable


def report_with(ticks):
    """The expected report with its phases' '#' fields filled, in order, from
    ticks (one number per phase line)."""
    with open(tool_common.EXPECTED_REPORT, encoding="utf-8") as f:
        lines = f.read().splitlines()
    values = iter(ticks)
    out = []
    for line in lines:
        if tool_common.TICKS_FIELD.search(line):
            field = tool_common.TICKS_FIELD.search(line).group(0)
            line = line[:-len(field)] + f"{next(values):>{len(field)}d}"
        out.append(line)
    return "\n".join(out)


PHASES = 24  # 3 tests x 2 passes x 2 sides x 2 phases


class ReportTest(unittest.TestCase):
    def test_shape_read_from_the_expected_report(self):
        tests, sides, labels = tool_common.report_shape()
        self.assertEqual(tests, ["Ultra-Random", "Sequential", "Small Blocks"])
        self.assertEqual(sides, ["windows malloc", "zb_alloc"])
        self.assertEqual(labels, [" Mixed: ", " Free:  ", " Alloc: "])

    def test_sums_each_test_and_side_over_its_phases_and_passes(self):
        ticks = tool_common.parse_report(report_with(range(1, PHASES + 1)))
        # Ultra-Random: pass 1 malloc 1+2, zb 3+4; pass 2 malloc 5+6, zb 7+8.
        self.assertEqual(ticks[("Ultra-Random", "windows malloc")], 14)
        self.assertEqual(ticks[("Ultra-Random", "zb_alloc")], 22)
        self.assertEqual(ticks[("Sequential", "windows malloc")], 9 + 10 + 13 + 14)
        self.assertEqual(ticks[("Small Blocks", "zb_alloc")], 19 + 20 + 23 + 24)

    def test_a_wrapped_phase_is_refused_never_summed(self):
        # 2^31 ticks printed as the low 32 bits of a signed number.
        wrapped = [100] * PHASES
        wrapped[5] = -2**31
        cases = [
            ("printed negative", report_with(wrapped), None, "2^31 ticks or more"),
            ("run of 2^32 ticks", report_with([100] * PHASES), 2**32, "2^32 or more"),
            ("no number", report_with([100] * PHASES).replace("100", "1x0", 1), None,
             "not a count"),
            ("a side missing", "\n".join(l for l in report_with([1] * PHASES).splitlines()
                                         if "Sequential" not in l or "windows" in l)
             .replace("Sequential Test", "?"), None, "no ticks for"),
        ]
        for name, text, elapsed, why in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(tool_common.ReportError, re.escape(why)):
                    tool_common.parse_report(text, elapsed_ticks=elapsed)

    def test_a_run_just_under_2_to_the_32_is_read(self):
        ticks = tool_common.parse_report(report_with([2**31 - 1] * PHASES), None, 2**32 - 1)
        self.assertEqual(ticks[("Sequential", "zb_alloc")], 4 * (2**31 - 1))


class FiguresTest(unittest.TestCase):
    def test_ratio_figures(self):
        cases = [
            ([1, 2, 3], [2, 2, 2], (1.0, 0.5, 1.5)),
            ([4, 9, 1, 6], [2, 3, 1, 2], (2.5, 1.0, 3.0)),  # even count: mean of the middle two
            ([5, 7], [0, 7], (1.0, 1.0, 1.0)),  # a run with no peer ticks left out
            ([5, 7], [0, 0], None),
            ([], [], None),
        ]
        for numerators, denominators, want in cases:
            with self.subTest(numerators=numerators, denominators=denominators):
                self.assertEqual(tool_common.ratio_figures(numerators, denominators), want)

    def test_median_per(self):
        self.assertEqual(tool_common.median_per([300, 100, 200], 50), 4.0)
        self.assertIsNone(tool_common.median_per([300], 0))
        self.assertIsNone(tool_common.median_per([], 10))

    def test_printable(self):
        cases = [("perl", "perl"), ("a|b", "a\\|b"), ("two\nlines", "two\\x0alines"),
                 (tool_common.decode(b"caf\xe9"), "caf\\xe9"), ("caf\u00e9", "caf\u00e9")]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(tool_common.printable(text), want)

    def test_program_rows(self):
        shape = tool_common.report_shape()
        runs = [{(t, s): v for t in shape[0] for s, v in zip(shape[1], pair)}
                for pair in ((100, 50), (200, 40), (400, 100))]
        rows = compare_allocators.program_rows(
            {"platform malloc": runs}, [("platform malloc", {}, True), ("jemalloc", None, False)],
            shape)
        self.assertEqual(rows[0], "| Ultra-Random | platform malloc | 200 | 50 | 0.250 "
                                  "| 0.200 to 0.500 |")
        self.assertEqual(rows[-1], "| - | jemalloc | not installed | | | |")
        self.assertEqual(len(rows), 4)

    def test_every_label_names_its_trace_uniquely(self):
        files = ["t/perl/perl.10.zbt", "t/perl/perl.11.zbt", "t/gxx/as.3.zbt",
                 "t/git/git.4.zbt", "u/git/git.4.zbt"]
        programs = {"t/perl/perl.10.zbt": "perl", "t/perl/perl.11.zbt": "perl",
                    "t/gxx/as.3.zbt": "as", "t/git/git.4.zbt": "git", "u/git/git.4.zbt": "git"}
        labels = compare_allocators.file_labels(files, programs)
        self.assertEqual(labels["t/gxx/as.3.zbt"], "gxx: as")
        self.assertEqual(labels["t/perl/perl.10.zbt"], "perl: perl.10")
        self.assertEqual(labels["t/perl/perl.11.zbt"], "perl: perl.11")
        self.assertEqual(labels["t/git/git.4.zbt"], "t/git/git.4.zbt")
        self.assertEqual(len(set(labels.values())), len(files))

    def test_trace_row(self):
        trace = {"replayed": 1000, "malloc_ticks": [2000, 1000, 3000],
                 "zb_alloc_ticks": [1000, 1500, 1500], "malloc_peak_rss_bytes": 2**21,
                 "zb_alloc_peak_rss_bytes": 3 * 2**20, "pool_peak_held_bytes": 2**19}
        row, figures = compare_allocators.trace_row("git", "jemalloc", trace)
        self.assertEqual(row, "| git | 1,000 | jemalloc | 2.0 | 1.5 | 0.500 | 0.500 to 1.500 "
                              "| 2.0 | 3.0 | 0.5 |")
        self.assertEqual(figures, (0.5, 0.5, 1.5))
        self.assertIsNone(compare_allocators.trace_row("git", "jemalloc",
                                                       dict(trace, replayed=0)))


# --- The tools run whole ---------------------------------------------------------

def trace_entry(path, program, requests, replayed=None, ratio=1.0):
    replayed = requests if replayed is None else replayed
    return {"file": path, "program": program, "requests": requests, "replayed": replayed,
            "malloc_ticks": [1000 * replayed] * 3,
            "zb_alloc_ticks": [int(1000 * replayed * ratio)] * 3,
            "malloc_peak_rss_bytes": 2**20, "zb_alloc_peak_rss_bytes": 2**20,
            "pool_peak_held_bytes": 2**20,
            "malloc_minor_faults_per_1000": 1.5, "malloc_major_faults_per_1000": 0.0,
            "zb_alloc_minor_faults_per_1000": 2.5, "zb_alloc_major_faults_per_1000": 0.0}


class ToolRunTest(unittest.TestCase):
    """compare_allocators.py against a stand-in replay: its answer is the
    JSON file the test writes, printed as raw bytes."""

    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.folder = os.path.join(self.work.name, "traces")
        os.makedirs(os.path.join(self.folder, "perl"))
        self.answer = os.path.join(self.work.name, "answer.json")
        self.replay = os.path.join(self.work.name, "replay")
        with open(self.replay, "w") as f:
            f.write(f"#!{PYTHON}\nimport sys\n"
                    f"sys.stdout.buffer.write(open({self.answer!r}, 'rb').read())\n")
        os.chmod(self.replay, stat.S_IRWXU)
        self.too_short_below = 10000

    def tearDown(self):
        self.work.cleanup()

    def answer_with(self, traces, left_out=(), raw=lambda b: b):
        files = [t["file"] for t in traces] + [e["file"] for e in left_out]
        for path in files:
            open(path, "wb").close()
        data = json.dumps({"runs": 3, "too_short_below": self.too_short_below,
                           "left_out": list(left_out), "traces": traces}).encode()
        with open(self.answer, "wb") as f:
            f.write(raw(data))

    def compare(self, *extra, **run):
        return subprocess.run([PYTHON, os.path.join(HERE, "compare_allocators.py"), "--traces",
                               self.folder, "--replay", self.replay, "--runs", "3", *extra],
                              capture_output=True, env=dict(os.environ, LD_LIBRARY_PATH=""),
                              **run)

    def path(self, name):
        return os.path.join(self.folder, "perl", name)

    def test_a_name_that_is_not_utf8(self):
        self.answer_with([trace_entry(self.path("x.1.zbt"), "caf@", 20000)],
                         raw=lambda b: b.replace(b"caf@", b"caf\xe9"))
        done = self.compare()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b"| perl: caf\\xe9 | 20,000 | platform malloc |", done.stdout)

    def test_nothing_replayed_is_a_row_not_a_traceback(self):
        self.answer_with([trace_entry(self.path("x.1.zbt"), "x", 12000, replayed=0)])
        done = self.compare()
        self.assertEqual(done.returncode, compare_allocators.EXIT_NONE_COMPARED, done.stderr)
        self.assertIn(b"| perl: x | 12,000 | platform malloc | not timed: nothing replayed",
                      done.stdout)
        self.assertNotIn(b"Traceback", done.stderr)
        # One line for the file, not one for each peer.
        self.assertEqual(done.stderr.decode().splitlines(),
                         [f"compare_allocators: {self.path('x.1.zbt')}: not timed: nothing "
                          "replayed of its 12,000 requests"])

    def test_a_parent_and_its_child_get_rows_of_their_own(self):
        self.answer_with([trace_entry(self.path("perl.1.zbt"), "perl", 20000, ratio=1.5),
                          trace_entry(self.path("perl.2.zbt"), "perl", 30000, ratio=0.5)])
        done = self.compare()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b"| perl: perl.1 | 20,000 | platform malloc | 1000.0 | 1500.0 | 1.500 |",
                      done.stdout)
        self.assertIn(b"| perl: perl.2 | 30,000 | platform malloc | 1000.0 | 500.0 | 0.500 |",
                      done.stdout)

    def test_traces_under_min_requests_are_said(self):
        self.answer_with([trace_entry(self.path("g++.1.zbt"), "g++", 441),
                          trace_entry(self.path("cc1plus.2.zbt"), "cc1plus", 50000)])
        done = self.compare()
        self.assertEqual(done.returncode, 0, done.stderr)
        said = "not timed: 441 requests, under --min-requests 10,000"
        self.assertIn(f"| perl: g++ | 441 |  | {said} |".encode(), done.stdout)
        self.assertIn(f"compare_allocators: {self.path('g++.1.zbt')}: {said}".encode(),
                      done.stderr)
        # Only short traces: said, and --min-requests named.
        self.answer_with([trace_entry(self.path("g++.1.zbt"), "g++", 441)])
        done = self.compare()
        self.assertEqual(done.returncode, compare_allocators.EXIT_NONE_COMPARED)
        self.assertIn(b"no trace of --min-requests 10,000 requests or more", done.stderr)
        # The threshold is the replay's, counted in requests replayed; one
        # given is used instead.
        self.too_short_below = 30000
        self.answer_with([trace_entry(self.path("a.1.zbt"), "a", 29000),
                          trace_entry(self.path("b.2.zbt"), "b", 50000, replayed=20000),
                          trace_entry(self.path("c.3.zbt"), "c", 30000)])
        done = self.compare()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b"a.1.zbt: not timed: 29,000 requests, under --min-requests 30,000",
                      done.stderr)
        self.assertIn(b"b.2.zbt: not timed: 20,000 requests, under --min-requests 30,000",
                      done.stderr)
        self.assertNotIn(b"c.3.zbt", done.stderr)
        done = self.compare("--min-requests", "25000")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn(b"a.1.zbt", done.stderr)
        self.assertIn(b"b.2.zbt: not timed: 20,000 requests, under --min-requests 25,000",
                      done.stderr)

    def test_a_chart_into_a_missing_folder_is_refused_before_any_work(self):
        self.answer_with([trace_entry(self.path("x.1.zbt"), "x", 20000)])
        missing = os.path.join(self.work.name, "absent", "dir", "x.png")
        done = self.compare("--chart", missing)
        self.assertEqual(done.returncode, tool_common.EXIT_BAD_USAGE)
        self.assertEqual(done.stderr.decode().splitlines(),
                         [f"compare_allocators: --chart {missing}: no folder "
                          f"{os.path.dirname(missing)}"])
        self.assertFalse(os.path.exists(os.path.dirname(missing)))

    def test_piped_into_head(self):
        self.answer_with([trace_entry(self.path(f"x.{i}.zbt"), "x", 20000) for i in range(3000)])
        with subprocess.Popen([PYTHON, os.path.join(HERE, "compare_allocators.py"), "--traces",
                               self.folder, "--replay", self.replay, "--runs", "1"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE) as tool:
            tool.stdout.readline()
            tool.stdout.close()
            err = tool.stderr.read().decode()
            status = tool.wait()
        self.assertEqual(status, tool_common.EXIT_BROKEN_PIPE, err)
        self.assertEqual(err.splitlines(),
                         ["compare_allocators: standard output closed before the end "
                          "(broken pipe)"])

    def test_no_progress_when_not_on_a_terminal(self):
        self.answer_with([trace_entry(self.path("x.1.zbt"), "x", 20000)])
        done = self.compare()
        self.assertEqual(done.stderr, b"")

    def test_progress_on_a_terminal(self):
        import pty
        self.answer_with([trace_entry(self.path("x.1.zbt"), "x", 20000)])
        terminal, tool_side = pty.openpty()
        try:
            done = subprocess.run(
                [PYTHON, os.path.join(HERE, "compare_allocators.py"), "--traces", self.folder,
                 "--replay", self.replay, "--runs", "3"], stdout=subprocess.PIPE,
                stderr=tool_side)
            os.close(tool_side)
            shown = os.read(terminal, 65536).decode()
        finally:
            os.close(terminal)
        self.assertEqual(done.returncode, 0)
        self.assertIn("compare_allocators: reading 1 trace(s)", shown)
        self.assertIn("compare_allocators: peer 1 of 5: platform malloc: 1 trace(s), 3 run(s) "
                      "each", shown)
        self.assertNotIn(b"peer 1 of", done.stdout)

    def test_every_option_has_a_help_line(self):
        for tool in ("compare_allocators.py", "memory_chart.py", "write_results.py"):
            with self.subTest(tool):
                done = subprocess.run([PYTHON, os.path.join(HERE, tool), "--help"],
                                      capture_output=True, text=True)
                self.assertEqual(done.returncode, 0)
                options = [l for l in done.stdout.splitlines() if l.startswith("  -")]
                self.assertTrue(options)
                # argparse puts a described option's help on its line or the next.
                lines = done.stdout.splitlines()
                for i, line in enumerate(lines):
                    if line.startswith("  -") and line.split()[0] != "-h,":
                        words = line.split("  ")
                        described = len([w for w in words if w.strip()]) > 1 or (
                            i + 1 < len(lines) and lines[i + 1].startswith(" " * 10))
                        self.assertTrue(described, f"{tool}: {line.strip()} has no help")


class FloorsTest(unittest.TestCase):
    def test_pool_ops_of_a_fixed_trace(self):
        events = [
            (1, [7, 10, 0xA0]),            # malloc 10 -> A
            (1, [7, 100, 0xB0]),           # malloc 100 -> B
            (9, [7, 1]),                   # fork
            (3, [7, 0xA0, 300, 0xC0]),     # realloc A to 300 -> C: an alloc and a release
            (4, [7, 0xB0]),                # free B
            (4, [7, 0xD0]),                # free of a block never allocated: left out
            (1, [7, 2**62, 0]),            # failed malloc: not replayed
            (5, [7, 64, 0, 0xE0]),         # posix_memalign of 0 bytes: as 1 byte
            (3, [7, 0, 16, 0xF0]),         # realloc(NULL, 16): an alloc
        ]
        data = floors.trace_header(b"p") + b"".join(floors.trace_event(k, f) for k, f in events)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "t.zbt")
            with open(path, "wb") as f:
                f.write(data)
            ops, requests = floors.pool_ops(path)
        self.assertEqual(ops, {("alloc", 10): 1, ("alloc", 100): 1, ("alloc", 300): 1,
                               ("free", 10): 1, ("free", 100): 1, ("alloc", 1): 1,
                               ("alloc", 16): 1})
        self.assertEqual(requests, 6)

    def test_probe_sizes(self):
        self.assertEqual(floors.probe_sizes([(1, 4), (5, 256)]),
                         [1, 2, 4, 5, 8, 16, 32, 64, 128, 256])

    def test_floor_per_request(self):
        costs = {("alloc", 1): 40, ("free", 1): 30, ("alloc", 64): 80, ("free", 64): 60,
                 ("alloc", 128): 160, ("free", 128): 100}
        ops = {("alloc", 100): 2, ("free", 100): 2, ("alloc", 1): 1, ("alloc", 200): 1}
        # 100 bytes at 64's cost, 200 at 128's: (2*80 + 2*60 + 40 + 160) / 4
        self.assertEqual(floors.floor_per_request(ops, 4, costs), 120.0)
        self.assertIsNone(floors.floor_per_request(ops, 0, costs))


class WriteResultsTest(unittest.TestCase):
    def test_table_rows(self):
        rows = write_results.table_rows("text\n| a | b |\n|---|---|\n| 1 | x y |\n| 2 | |\n")
        self.assertEqual(rows, [{"a": "1", "b": "x y"}, {"a": "2", "b": ""}])
        self.assertEqual(write_results.table_rows("no table"), [])

    def test_summary_lines(self):
        program = ("| test | malloc peer | zb_alloc / peer |\n|---|---|---|\n"
                   "| Ultra-Random | platform malloc | 0.169 |\n"
                   "| Ultra-Random | jemalloc | 0.501 |\n| Sequential | platform malloc | 0.139 |")
        traces = ("| trace | malloc peer | zb_alloc / peer |\n|---|---|---|\n"
                  "| git | platform malloc | 1.548 |\n| g++ | platform malloc | |\n")
        lines = write_results.summary_lines(program, traces, {("0", 1000): 1.064,
                                                              ("0", 10000): 3.091})
        self.assertEqual(lines[0], "- The program's tests, `zb_alloc` side over the platform "
                                   "`malloc` side: Ultra-Random 0.169, Sequential 0.139.")
        self.assertEqual(lines[1], "- Recorded programs, `zb_alloc` time over the platform "
                                   "`malloc` time: git 1.548.")
        self.assertEqual(lines[2], "- Steady churn, `zb_alloc` over `malloc` per replacement: "
                                   "8 to 64 bytes 1.06 at 1,000, 3.09 at 10,000 live blocks.")
        self.assertEqual(write_results.summary_lines("", "", {}), [])

    def test_status_note(self):
        self.assertEqual(write_results.status_note(0, "x"), [])
        self.assertEqual(write_results.status_note(3, "a\nb\nc\nd"),
                         ["The command ended with exit status 3: b / c / d."])

    def test_build_options_read_from_the_cache(self):
        with tempfile.TemporaryDirectory() as tree:
            with open(os.path.join(tree, "CMakeCache.txt"), "w") as f:
                f.write(textwrap.dedent("""\
                    // comment
                    CMAKE_BUILD_TYPE:STRING=Release
                    ZB_ASSERT_LEVEL:STRING=1
                    ZB_SANITIZE:STRING=
                    CMAKE_CXX_COMPILER:FILEPATH=/usr/bin/c++
                    OTHER:BOOL=ON
                    """))
            cache = write_results.cache_values(tree)
            self.assertEqual(cache["ZB_ASSERT_LEVEL"], "1")
            self.assertEqual(write_results.option_mismatches(cache, {"CMAKE_BUILD_TYPE": "Release",
                                                                     "ZB_ASSERT_LEVEL": "0"}),
                             ["ZB_ASSERT_LEVEL=1 (wants 0)"])
            self.assertEqual(write_results.option_mismatches({}, {"ZB_SANITIZE": ""}),
                             ["ZB_SANITIZE unset (wants '')"])

    def test_docs_refuses_a_partial_run(self):
        for extra in (["--quick"], ["--only", "program"], ["--runs", "3"]):
            with self.subTest(extra=extra):
                # --cpu -1 and --no-build: were the refusal missing, it would stop
                # before any work and before writing the page.
                done = subprocess.run([PYTHON, os.path.join(HERE, "write_results.py"), "--docs",
                                       "--no-build", "--cpu", "-1", *extra],
                                      capture_output=True, text=True)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn("--docs", done.stderr)

    def test_wine_medians(self):
        shape = tool_common.report_shape()
        runs = [{(t, s): v for t in shape[0] for s, v in zip(shape[1], pair)}
                for pair in ((100, 50), (200, 40), (400, 100), (100, 30))]
        table = write_results.wine_table(runs, shape, 10**7)
        self.assertIn("| Ultra-Random | 150 | 45 | 0.275 | 0.200 to 0.500 |", table)


if __name__ == "__main__":
    unittest.main()
