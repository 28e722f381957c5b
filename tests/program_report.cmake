# Runs the built program (under an emulator such as wine, when given) with
# standard input at its end, and checks its report against the expected one
# line by line: exact, except that a trailing run of '#' there takes a phase's
# ticks, a signed number right-aligned in as many characters. The expected
# report's last line is the prompt, which must end the output without a line
# break. Exit code 0.
#   cmake -DPROGRAM=... -DEXPECTED=bench/expected_report.txt [-DEMULATOR=...] -P program_report.cmake
execute_process(
    COMMAND ${EMULATOR} ${PROGRAM}
    INPUT_FILE /dev/null
    OUTPUT_VARIABLE out
    RESULT_VARIABLE rc
    TIMEOUT 300)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "exit code ${rc}\n${out}")
endif()
if(out MATCHES "\n$")
    message(FATAL_ERROR "a line break after the prompt:\n${out}")
endif()

file(STRINGS ${EXPECTED} expected)
string(REPLACE ";" "," out "${out}")
string(REPLACE "\n" ";" lines "${out}")
list(LENGTH lines count)
list(LENGTH expected expected_count)
if(NOT count EQUAL expected_count)
    message(FATAL_ERROR "${count} lines (the prompt counted) instead of ${expected_count}:\n${out}")
endif()

math(EXPR last "${count} - 1")
foreach(index RANGE ${last})
    list(GET lines ${index} line)
    list(GET expected ${index} want)
    if(want MATCHES "^(.*[^#])(#+)$")
        set(label "${CMAKE_MATCH_1}")
        string(LENGTH "${CMAKE_MATCH_2}" width)
        string(LENGTH "${label}" label_length)
        string(LENGTH "${line}" line_length)
        set(head "")
        set(field "")
        if(line_length GREATER_EQUAL label_length)
            string(SUBSTRING "${line}" 0 ${label_length} head)
            string(SUBSTRING "${line}" ${label_length} -1 field)
        endif()
        string(LENGTH "${field}" field_length)
        if(NOT head STREQUAL label OR NOT field_length EQUAL width
           OR NOT field MATCHES "^[ ]*-?[0-9]+$")
            message(SEND_ERROR
                "line ${index}: '${line}', expected '${label}' and ticks in ${width} characters")
        endif()
    elseif(NOT line STREQUAL want)
        message(SEND_ERROR "line ${index}: '${line}', expected '${want}'")
    endif()
endforeach()
