# Runs COMMAND COUNT times; fails on the first run that does not exit 0,
# saying which run and what it printed.
#
# Under an emulator a program can fail to start at all (seen under Wine about
# once in a few hundred starts while other tests start Wine processes too):
# such a run exits before printing MARKER, before the module is even loaded,
# so it says nothing about the module. It is run again, at most RETRIES times
# in all, and reported; a run that printed MARKER and then failed is a
# failure, always.
separate_arguments(command NATIVE_COMMAND "${COMMAND}")
if(DEFINED MODULE)
  list(APPEND command "${MODULE}")  # a path that may hold spaces, passed whole
endif()
if(NOT DEFINED RETRIES)
  set(RETRIES 0)
endif()
set(retried 0)
set(run 1)
while(run LESS_EQUAL COUNT)
  execute_process(COMMAND ${command} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err
    TIMEOUT 60)
  if(NOT result EQUAL 0)
    string(FIND "${out}" "${MARKER}" started)
    if(MARKER AND started EQUAL -1 AND retried LESS RETRIES)
      math(EXPR retried "${retried} + 1")
      message(STATUS "run ${run} never started the program ('${result}': ${err}); running it again")
      continue()
    endif()
    message(FATAL_ERROR "run ${run} of ${COUNT} ended with '${result}'\n${out}\n${err}")
  endif()
  math(EXPR run "${run} + 1")
endwhile()
message(STATUS "${COUNT} of ${COUNT} runs exited 0; ${retried} runs that never started the program were repeated")
