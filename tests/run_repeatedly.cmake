# Runs COMMAND (a ;-list) COUNT times; fails on the first run that does not
# exit 0, saying which run and what it printed.
separate_arguments(command NATIVE_COMMAND "${COMMAND}")
foreach(run RANGE 1 ${COUNT})
  execute_process(COMMAND ${command} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err
    TIMEOUT 60)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "run ${run} of ${COUNT} ended with '${result}'\n${out}\n${err}")
  endif()
endforeach()
message(STATUS "${COUNT} of ${COUNT} runs exited 0")
