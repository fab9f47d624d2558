# cmake -DPROGRAM=... -DARGUMENT=... -DEXPECTED=<regex> -P ExpectOutput.cmake
# Passes when PROGRAM ARGUMENT exits 0, writes nothing to standard error, and
# its standard output matches EXPECTED. ctest's PASS_REGULAR_EXPRESSION alone
# would ignore the exit status.
execute_process(COMMAND ${PROGRAM} ${ARGUMENT} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "${PROGRAM} ${ARGUMENT} ended with ${status}\nstdout:\n${out}\nstderr:\n${err}")
endif()
if(NOT err STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} ${ARGUMENT} wrote to standard error:\n${err}")
endif()
if(NOT out MATCHES "${EXPECTED}")
  message(FATAL_ERROR "${PROGRAM} ${ARGUMENT}: standard output does not match \"${EXPECTED}\":\n${out}")
endif()
