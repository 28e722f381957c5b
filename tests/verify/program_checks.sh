#!/usr/bin/env bash
# Heavy checks of the built benchmark program, one per mode:
#   valgrind PROGRAM CHUNK_SIZES     memcheck over a whole run; nothing lost,
#                                    and what stays allocated is exactly the
#                                    chunks whose sizes CHUNK_SIZES prints
#   pressure PROGRAM LIMIT_BYTES     a whole run under an address-space limit
#                                    that makes some heap requests fail
#   input PROGRAM                    stdin closed, empty, or a pipe of many
#                                    bytes; stdout full or closed
#   leak PROBE BYTES                 memcheck over a program that leaks one
#                                    heap block of BYTES: it must be found lost
# Each run of the benchmark must print the whole report and the prompt and
# exit with 0; a run whose report cannot be written says so on stderr and
# exits with 1 at once. ZB_REPORT_CHECK names the tests' report_check, which
# compares a report with the expected one.
set -uo pipefail

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Stops at once, in one line, when a command the mode runs is missing.
need() {
    local missing=()
    for command in "$@"; do
        command -v "$command" >/dev/null 2>&1 || missing+=("$command")
    done
    ((${#missing[@]} == 0)) || fail "program_checks.sh $mode needs: ${missing[*]}"
}

[[ $# -ge 2 ]] || fail "usage: program_checks.sh valgrind|pressure|input|leak PROGRAM ARGS..."
mode=$1
program=$2
shift 2
case $mode in
valgrind | leak) need valgrind timeout sed grep ;;
pressure) need prlimit strace timeout grep ;;
input) need timeout head mkfifo cat ;;
esac
if [[ $mode != leak ]]; then
    [[ -x ${ZB_REPORT_CHECK:-} ]] || fail "program_checks.sh $mode needs ZB_REPORT_CHECK, the report checker"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The whole report, then the prompt without a line break; extra arguments go
# to report_check.
check_report() {
    local out=$1 what=$2
    shift 2
    "$ZB_REPORT_CHECK" "$@" "$out" || fail "$what: the report is not as expected"
    echo "ok: $what"
}

case $mode in
valgrind)
    log=$work/memcheck.log
    timeout 1200 valgrind --tool=memcheck --leak-check=full --show-leak-kinds=all \
        --errors-for-leak-kinds=definite,indirect,possible --track-origins=yes \
        --error-exitcode=99 --log-file="$log" "$program" </dev/null >"$work/out"
    status=$?
    cat "$log"
    [[ $status -eq 0 ]] || fail "memcheck run exited with $status"
    check_report "$work/out" "memcheck run"
    grep -q "ERROR SUMMARY: 0 errors" "$log" || fail "memcheck reports errors"
    for kind in "definitely lost" "indirectly lost" "possibly lost"; do
        if grep -q "$kind:" "$log"; then
            grep -q "$kind: 0 bytes in 0 blocks" "$log" || fail "memcheck: $kind is not 0"
        fi
    done
    # What stays allocated at exit: as many blocks as chunks, and together
    # exactly the chunks' bytes.
    mapfile -t chunks < <("$1")
    set -- "${chunks[@]}"
    total=0
    for b in "$@"; do total=$((total + b)); done
    summary=$(sed -n 's/.*still reachable: \([0-9,]*\) bytes in \([0-9,]*\) blocks.*/\1 \2/p' "$log" |
        tr -d ,)
    [[ $summary == "$total $#" ]] || fail "summary says [$summary], expected [$total $#]"
    echo "ok: exactly the $# chunks ($total bytes) stay allocated"
    ;;
pressure)
    limit=$1
    trace=$work/trace
    timeout 600 prlimit --as="$limit" -- strace -f -qq -e trace=mmap,brk -o "$trace" \
        "$program" </dev/null >"$work/out"
    status=$?
    [[ $status -eq 0 ]] || fail "run under a $limit-byte limit exited with $status"
    check_report "$work/out" "run under a $limit-byte address-space limit" --any-figures
    refused=$(grep -c "ENOMEM" "$trace")
    [[ $refused -gt 0 ]] || fail "the limit refused no memory; it is not tight enough"
    echo "ok: $refused memory requests refused"
    ;;
input)
    run_with() {
        local what=$1 status
        shift
        "$@" >"$work/out"
        status=$?
        [[ $status -eq 0 ]] || fail "$what: exit status $status"
        check_report "$work/out" "$what"
    }
    : >"$work/empty"
    run_with "stdin closed" timeout 120 "$program" <&-
    run_with "stdin an empty file" timeout 120 "$program" <"$work/empty"
    run_with "stdin an empty pipe" bash -c 'exec timeout 120 "$0" < <(:)' "$program"
    head -c 50000000 /dev/urandom >"$work/bytes"
    run_with "stdin a pipe of many bytes" \
        bash -c 'cat "$1" | timeout 120 "$0"; exit "${PIPESTATUS[1]}"' "$program" "$work/bytes"
    # Input that stays open and empty (a FIFO opened for reading and writing):
    # a run that waited for a key would time out.
    mkfifo "$work/fifo"
    refused_with() {
        local what=$1 status
        shift
        "$@" 2>"$work/err"
        status=$?
        [[ $status -eq 1 ]] || fail "$what: exit status $status instead of 1"
        [[ $(wc -l <"$work/err") -eq 1 ]] || fail "$what: not one line on stderr: $(cat "$work/err")"
        echo "ok: $what"
    }
    refused_with "stdout a full device" \
        bash -c 'exec timeout 20 "$0" >/dev/full <>"$1"' "$program" "$work/fifo"
    refused_with "stdout closed" \
        bash -c 'exec timeout 20 "$0" >&- <>"$1"' "$program" "$work/fifo"
    ;;
leak)
    bytes=$1
    log=$work/memcheck.log
    timeout 240 valgrind --tool=memcheck --leak-check=full --log-file="$log" "$program" >/dev/null
    cat "$log"
    # memcheck groups the digits in threes. It reports a block as "possibly"
    # rather than "definitely" lost when some word elsewhere happens to hold a
    # value inside it (the dynamic linker keeps a cycle count that can); both
    # are leaks to memcheck, while a pointer kept by the heap would make the
    # block "still reachable".
    grouped=$(sed ':a;s/\B[0-9]\{3\}\>/,&/;ta' <<<"$bytes")
    grep -Eq "$grouped bytes in 1 blocks are (definitely|possibly) lost" "$log" ||
        fail "memcheck does not see the leaked block of $bytes bytes"
    echo "ok: the leaked block of $bytes bytes is found lost"
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
