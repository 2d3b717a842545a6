# Runs COMMAND (a ;-list) and requires exit code CODE and output matching
# REGEX: a verifier run against a broken module must fail, and fail for the
# reason it should, not by crashing or by not starting.
execute_process(COMMAND ${COMMAND} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err
  TIMEOUT 300)
if(NOT "${result}" STREQUAL "${CODE}" OR NOT "${out}${err}" MATCHES "${REGEX}")
  message(FATAL_ERROR "expected exit ${CODE} and output matching '${REGEX}', "
    "got '${result}':\n${out}\n${err}")
endif()
