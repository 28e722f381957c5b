# Runs the built program (under an emulator such as wine, when given) with
# standard input at its end, and has report_check compare what it printed
# with the expected report. Exit code 0.
#   cmake -DPROGRAM=... -DREPORT_CHECK=... -DOUT=... [-DEMULATOR=...] -P program_report.cmake
# Read from a pipe, as a user's shell would, and kept in OUT for the check.
execute_process(
    COMMAND ${EMULATOR} ${PROGRAM}
    INPUT_FILE /dev/null
    OUTPUT_VARIABLE out
    RESULT_VARIABLE rc
    TIMEOUT 300)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "exit code ${rc}\n${out}")
endif()
file(WRITE ${OUT} "${out}")
execute_process(
    COMMAND ${EMULATOR} ${REPORT_CHECK} ${OUT}
    RESULT_VARIABLE rc
    TIMEOUT 60)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the report is not as expected\n${out}")
endif()
