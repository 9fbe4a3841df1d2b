# Runs the tool on one case folder and compares everything it leaves behind.
#
# A case folder holds:
#   input     the input file;
#   appended  what the tool appends after the copied input, lines ending in
#             "\n" (they are compared as the platform's line end, LINE_END);
#   stderr    the expected standard error (optional; empty when absent);
#   exitcode  the expected exit code (optional; 0 when absent).
# A run that exits 0 must print "Done." on standard output, any other none.
#
# Variables: TOOL, CASE_DIR, WORK_DIR, LINE_END (LF or CRLF), EMULATOR.

function(to_spaced_hex file out)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\1 " hex "${hex}")
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

function(fail what)
  message(FATAL_ERROR "case ${CASE_DIR}: ${what}")
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(COPY "${CASE_DIR}/input" DESTINATION "${WORK_DIR}")

execute_process(
  COMMAND ${EMULATOR} "${TOOL}" input output
  WORKING_DIRECTORY "${WORK_DIR}"
  RESULT_VARIABLE exit_code
  OUTPUT_VARIABLE stdout
  ERROR_VARIABLE stderr)

set(expected_exit 0)
if(EXISTS "${CASE_DIR}/exitcode")
  file(STRINGS "${CASE_DIR}/exitcode" expected_exit)
endif()
if(NOT "${exit_code}" STREQUAL "${expected_exit}")
  fail("exit code ${exit_code}, expected ${expected_exit}; stderr: ${stderr}")
endif()

set(expected_stderr "")
if(EXISTS "${CASE_DIR}/stderr")
  file(READ "${CASE_DIR}/stderr" expected_stderr)
endif()
string(REPLACE "\r" "" stderr "${stderr}")
if(NOT "${stderr}" STREQUAL "${expected_stderr}")
  fail("standard error was\n${stderr}\nexpected\n${expected_stderr}")
endif()

set(expected_stdout "")
if(expected_exit EQUAL 0)
  set(expected_stdout "Done.\n")
endif()
string(REPLACE "\r" "" stdout "${stdout}")
if(NOT "${stdout}" STREQUAL "${expected_stdout}")
  fail("standard output was '${stdout}', expected '${expected_stdout}'")
endif()

to_spaced_hex("${CASE_DIR}/input" input_hex)
to_spaced_hex("${WORK_DIR}/input" input_after_hex)
if(NOT input_hex STREQUAL input_after_hex)
  fail("the input file changed")
endif()

to_spaced_hex("${CASE_DIR}/appended" appended_hex)
if(LINE_END STREQUAL "CRLF")
  string(REPLACE "0a " "0d 0a " appended_hex "${appended_hex}")
endif()
to_spaced_hex("${WORK_DIR}/output" output_hex)
if(NOT output_hex STREQUAL "${input_hex}${appended_hex}")
  fail("output file differs from the input followed by 'appended' (${LINE_END}):\n"
       "got      ${output_hex}\nexpected ${input_hex}${appended_hex}")
endif()
