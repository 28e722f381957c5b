# Runs the built program (under an emulator such as wine, when given) with
# standard input at its end, and checks the report's exact shape: the banner,
# six passes of seven lines with the six generation lines that only exact
# draws produce, and the prompt without a line break. Exit code 0.
#   cmake -DPROGRAM=... [-DEMULATOR=...] -P program_report.cmake
execute_process(
    COMMAND ${EMULATOR} ${PROGRAM}
    INPUT_FILE /dev/null
    OUTPUT_VARIABLE out
    RESULT_VARIABLE rc
    TIMEOUT 300)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "exit code ${rc}\n${out}")
endif()

set(prompt "Finished ... Press any key ...")
string(LENGTH "${out}" length)
string(LENGTH "${prompt}" prompt_length)
math(EXPR report_length "${length} - ${prompt_length}")
if(report_length LESS 0)
    message(FATAL_ERROR "no prompt at the end:\n${out}")
endif()
string(SUBSTRING "${out}" ${report_length} -1 tail)
string(SUBSTRING "${out}" 0 ${report_length} report)
if(NOT tail STREQUAL prompt OR NOT report MATCHES "\n$")
    message(FATAL_ERROR "the report must end in a line break and the bare prompt:\n${out}")
endif()

string(REGEX REPLACE "\n$" "" report "${report}")
string(REPLACE ";" "," report "${report}")
string(REPLACE "\n" ";" lines "${report}")
list(LENGTH lines count)
if(NOT count EQUAL 43)
    message(FATAL_ERROR "${count} lines instead of 43:\n${out}")
endif()

set(generation
    "Ultra-Random Test - generating ...  289mb from 1b to 1024kb ... Ok!"
    "Ultra-Random Test - generating ...  294mb from 1b to 1024kb ... Ok!"
    "Sequential Test - generating ...  296mb from 1b to 1024kb ... Ok!"
    "Sequential Test - generating ...  279mb from 1b to 1016kb ... Ok!"
    "Small Blocks Test - generating ...  83kb from 1b to 16b ... Ok!"
    "Small Blocks Test - generating ...  83kb from 1b to 16b ... Ok!")

function(expect index expected)
    list(GET lines ${index} line)
    if(NOT line STREQUAL expected)
        message(SEND_ERROR "line ${index}: '${line}', expected '${expected}'")
    endif()
endfunction()

function(expect_phase index label)
    list(GET lines ${index} line)
    if(NOT line MATCHES "^${label}[ ]*-?[0-9]+$")
        message(SEND_ERROR "line ${index}: '${line}' is not a '${label}' phase line")
    endif()
    string(LENGTH "${label}" label_length)
    string(LENGTH "${line}" line_length)
    math(EXPR field "${line_length} - ${label_length}")
    if(NOT field EQUAL 16)
        message(SEND_ERROR "line ${index}: '${line}' has a field of ${field}, not 16")
    endif()
endfunction()

expect(0 "Zolbin Functions - Test Field")
foreach(pass RANGE 5)
    math(EXPR base "1 + 7 * ${pass}")
    math(EXPR l1 "${base} + 1")
    math(EXPR l2 "${base} + 2")
    math(EXPR l3 "${base} + 3")
    math(EXPR l4 "${base} + 4")
    math(EXPR l5 "${base} + 5")
    math(EXPR l6 "${base} + 6")
    list(GET generation ${pass} line)
    expect(${base} "${line}")
    expect(${l1} "Function: windows malloc - in progress ...")
    if(pass LESS 2)
        expect_phase(${l2} " Mixed: ")
    else()
        expect_phase(${l2} " Alloc: ")
    endif()
    expect_phase(${l3} " Free:  ")
    expect(${l4} "Function: zb_alloc - in progress ...")
    expect_phase(${l5} " Mixed: ")
    expect_phase(${l6} " Free:  ")
endforeach()
