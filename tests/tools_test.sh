#!/usr/bin/env bash
# The trace tools as a user meets them: a prerequisite that is missing is
# one line and status 2 before any work, a bad path is one line naming it,
# and one refused trace leaves the others compared (status 3).
#   tests/tools_test.sh SOURCE_DIR RECORDER REPLAY HOSTILE WORK_DIR
set -uo pipefail
source_dir=$1 recorder=$2 replay=$3 hostile=$4 work=$5
rm -rf "$work" && mkdir -p "$work/traces" "$work/bin"
failures=0

# expect NAME STATUS OUTPUT_FILE PATTERN: the status, and the pattern in the output.
expect() {
    local name=$1 want=$2 got=$3 file=$4 pattern=$5
    if [[ $got != "$want" ]] || ! grep -q -- "$pattern" "$file"; then
        echo "FAIL $name: status $got (want $want); output:" && cat "$file"
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

one_line() { [[ $(wc -l <"$1") -eq 1 ]]; }

compare=$source_dir/tools/compare_allocators.py
LD_PRELOAD=$recorder ZB_TRACE_DIR=$work/traces "$hostile" marks >/dev/null
printf 'ZBTR\001' >"$work/traces/broken.zbt"

/usr/bin/python3 "$compare" --traces "$work/traces" --replay "$replay" --runs 1 \
    --min-requests 1 >"$work/partial.out" 2>"$work/partial.err"
expect partial_results 3 $? "$work/partial.out" "| traces: broken.zbt | |  | refused: byte 0: not a trace (wrong magic) |"
expect partial_results_compared 3 3 "$work/partial.out" "| traces: hostile | [0-9]* | platform malloc |"
expect partial_results_faults 3 3 "$work/partial.out" "| traces: hostile | platform malloc | [0-9.]* | [0-9.]* | [0-9.]* | [0-9.]* |"
expect partial_results_said 3 3 "$work/partial.err" "compare_allocators: .*broken.zbt: refused"

/usr/bin/python3 "$compare" --traces "$work/traces/broken.zbt" --replay "$replay" --runs 1 \
    >"$work/none.out" 2>"$work/none.err"
expect nothing_compared 1 $? "$work/none.out" "refused"

# Without the site packages matplotlib cannot be imported.
/usr/bin/python3 -S "$compare" --traces "$work/traces" --replay "$replay" \
    --chart "$work/c.png" >"$work/chart.out" 2>&1
expect chart_without_matplotlib 2 $? "$work/chart.out" \
    "^compare_allocators: --chart needs matplotlib: install the package python3-matplotlib$"
one_line "$work/chart.out" || { echo "FAIL chart_without_matplotlib: more than one line"; failures=$((failures + 1)); }

/usr/bin/python3 "$compare" --traces "$work/absent" --replay "$replay" >"$work/absent.out" 2>&1
expect missing_trace_folder 2 $? "$work/absent.out" "^compare_allocators: $work/absent: no such file or folder$"

# A benchmark program that fails is one line naming it, not a traceback.
printf '#!/bin/sh\nexit 4\n' >"$work/bin/failing_bench" && chmod +x "$work/bin/failing_bench"
/usr/bin/python3 "$compare" --program "$work/bin/failing_bench" --runs 1 >"$work/failing.out" 2>"$work/failing.err"
expect failing_program 1 $? "$work/failing.err" "^compare_allocators: $work/bin/failing_bench ended with status 4$"
one_line "$work/failing.err" || { echo "FAIL failing_program: more than one line"; failures=$((failures + 1)); }

# A trace of 12,000 failed mallocs (nothing to replay) from a program whose
# name is not UTF-8: rows that say so, never a traceback.
mkdir -p "$work/odd"
/usr/bin/python3 -B - "$source_dir/tools" "$work/odd/odd.zbt" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import floors
failed = floors.trace_event(1, [7, 2**62, 0])
open(sys.argv[2], "wb").write(floors.trace_header(b"caf\xe9", 7) + failed * 12000)
PY
/usr/bin/python3 "$compare" --traces "$work/odd" --replay "$replay" --runs 1 \
    >"$work/odd.out" 2>"$work/odd.err"
expect nothing_replayed 1 $? "$work/odd.out" '| odd: caf\\xe9 | 12,000 | platform malloc | not timed: nothing replayed'
! grep -q Traceback "$work/odd.err" || { echo "FAIL nothing_replayed: a traceback"; failures=$((failures + 1)); }
if /usr/bin/python3 -c "import matplotlib" 2>/dev/null; then
    /usr/bin/python3 "$source_dir/tools/memory_chart.py" --replay "$replay" --out "$work/odd.png" \
        "$work/odd/odd.zbt" >"$work/odd_chart.out" 2>&1
    expect chart_of_nothing_replayed 0 $? "$work/odd_chart.out" "^$work/odd.png$"
fi

for tool in compare_allocators memory_chart; do
    case $tool in
    compare_allocators) args=(--traces "$work/traces" --replay "$replay" --chart) option=--chart ;;
    memory_chart) args=(--replay "$replay" "$work/traces/broken.zbt" --out) option=--out ;;
    esac
    /usr/bin/python3 "$source_dir/tools/$tool.py" "${args[@]}" "$work/absent/dir/x.png" \
        >"$work/$tool-folder.out" 2>&1
    expect "${tool}_missing_folder" 2 $? "$work/$tool-folder.out" \
        "^$tool: $option $work/absent/dir/x.png: no folder $work/absent/dir$"
    one_line "$work/$tool-folder.out" || { echo "FAIL ${tool}_missing_folder: more than one line"; failures=$((failures + 1)); }
    [[ ! -e $work/absent ]] || { echo "FAIL ${tool}_missing_folder: made the folder"; failures=$((failures + 1)); }
done

# --help is help, not an output folder.
(cd "$work" && /bin/bash "$source_dir/tools/record_traces.sh" --help >"$work/help.out" 2>&1)
expect record_help 0 $? "$work/help.out" "^Usage: tools/record_traces.sh \[OUT_DIR\]"
[[ ! -e $work/--help && ! -e $source_dir/--help ]] || { echo "FAIL record_help: made a folder --help"; failures=$((failures + 1)); }

# record_traces with everything but sqlite3 on the path.
for tool in dirname mkdir rm ls wc cat g++ git; do
    ln -s "$(command -v "$tool")" "$work/bin/$tool"
done
PATH=$work/bin ZB_RECORDER=$recorder /bin/bash "$source_dir/tools/record_traces.sh" \
    "$work/recorded" >"$work/record.out" 2>&1
expect record_without_sqlite3 2 $? "$work/record.out" \
    "^record_traces: needs sqlite3: install the package sqlite3$"
one_line "$work/record.out" || { echo "FAIL record_without_sqlite3: more than one line"; failures=$((failures + 1)); }
[[ ! -e $work/recorded ]] || { echo "FAIL record_without_sqlite3: it started work"; failures=$((failures + 1)); }

# record_traces from sources that are not a git clone (a source archive).
mkdir -p "$work/archive/tools"
cp "$source_dir/tools/record_traces.sh" "$work/archive/tools/"
GIT_CEILING_DIRECTORIES=$work ZB_RECORDER=$recorder /bin/bash "$work/archive/tools/record_traces.sh" \
    "$work/archive/recorded" >"$work/archive.out" 2>&1
expect record_outside_a_clone 2 $? "$work/archive.out" \
    "^record_traces: the git workload reads this repository's history: run it in a git clone$"
one_line "$work/archive.out" || { echo "FAIL record_outside_a_clone: more than one line"; failures=$((failures + 1)); }
[[ ! -e $work/archive/recorded ]] || { echo "FAIL record_outside_a_clone: it started work"; failures=$((failures + 1)); }

# An unknown option is refused, never taken for the output folder.
(cd "$work" && /bin/bash "$source_dir/tools/record_traces.sh" --bogus >"$work/bogus.out" 2>&1)
expect record_unknown_option 2 $? "$work/bogus.out" "^record_traces: unknown option: --bogus"

exit $((failures == 0 ? 0 : 1))
