# Runs COMMAND COUNT times; fails on the first run that does not exit 0,
# saying which run and what it printed.
#
# Under an emulator a program can fail to start at all (seen under Wine about
# once in a few hundred starts while other tests start Wine processes too):
# such a run exits before printing MARKER, before the module is even loaded,
# so it says nothing about the module. It is run again, at most RETRIES times
# in all, and reported; a run that printed MARKER and then failed is a
# failure, but for one case below.
#
# HANG_RETRIES (default 0): how many runs in all that printed MARKER and then
# did not end within RUN_TIMEOUT seconds (default 60) are run again, and
# reported, instead of failing. For emulators whose own process teardown can
# hang: a module that hangs at exit hangs far more often than that.
#
# TEARDOWN_CRASH_RETRIES (default 0): likewise for runs whose program had
# printed TEARDOWN_MARKER (its main returning) when the emulator reported a
# signal that nothing in the emulated process handled ("uncaught target
# signal"). Under Wine a fault in any Windows code, the module's included,
# is caught and reported as an exception; a signal nobody catches comes from
# Wine's own process teardown, with its handlers gone. Seen under 32-bit
# Wine through qemu-i386 about once in 30 to 200 exits while the machine is
# loaded, with today's module and with the one before it alike.
separate_arguments(command NATIVE_COMMAND "${COMMAND}")
if(DEFINED MODULE)
  list(APPEND command "${MODULE}")  # a path that may hold spaces, passed whole
endif()
if(NOT DEFINED RETRIES)
  set(RETRIES 0)
endif()
if(NOT DEFINED HANG_RETRIES)
  set(HANG_RETRIES 0)
endif()
if(NOT DEFINED TEARDOWN_CRASH_RETRIES)
  set(TEARDOWN_CRASH_RETRIES 0)
endif()
if(NOT DEFINED RUN_TIMEOUT)
  set(RUN_TIMEOUT 60)
endif()
set(retried 0)
set(hung 0)
set(crashed 0)
set(run 1)
while(run LESS_EQUAL COUNT)
  execute_process(COMMAND ${command} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err
    TIMEOUT ${RUN_TIMEOUT})
  if(NOT result EQUAL 0)
    string(FIND "${out}" "${MARKER}" started)
    if(MARKER AND started EQUAL -1 AND retried LESS RETRIES)
      math(EXPR retried "${retried} + 1")
      message(STATUS "run ${run} never started the program ('${result}': ${err}); running it again")
      continue()
    endif()
    if(result MATCHES "timeout" AND hung LESS HANG_RETRIES)
      math(EXPR hung "${hung} + 1")
      message(STATUS "run ${run} did not end within ${RUN_TIMEOUT} s after '${MARKER}'; running it again")
      continue()
    endif()
    string(FIND "${out}" "${TEARDOWN_MARKER}" returning)
    string(FIND "${out}${err}" "uncaught target signal" uncaught)
    if(TEARDOWN_MARKER AND NOT returning EQUAL -1 AND NOT uncaught EQUAL -1
       AND crashed LESS TEARDOWN_CRASH_RETRIES)
      math(EXPR crashed "${crashed} + 1")
      message(STATUS "run ${run} hit an uncaught signal in the emulator after '${TEARDOWN_MARKER}'; running it again")
      continue()
    endif()
    message(FATAL_ERROR "run ${run} of ${COUNT} ended with '${result}'\n${out}\n${err}")
  endif()
  math(EXPR run "${run} + 1")
endwhile()
message(STATUS "${COUNT} of ${COUNT} runs exited 0; ${retried} runs that never started the program, ${hung} that did not end and ${crashed} that crashed in the emulator's teardown were repeated")
