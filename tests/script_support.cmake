# Helpers for the test scripts run with cmake -P.

# qss_run(<out-var> <what> COMMAND <command>... [TIMEOUT <seconds>]): runs the
# command and sets <out-var> to its standard output; stops the script with
# everything the command printed if it fails.
function(qss_run out what)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "TIMEOUT" "COMMAND")
  set(timeout)
  if(arg_TIMEOUT)
    set(timeout TIMEOUT ${arg_TIMEOUT})
  endif()
  execute_process(COMMAND ${arg_COMMAND} RESULT_VARIABLE result
    OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr ${timeout})
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${stdout}\n${stderr}")
  endif()
  set(${out} "${stdout}" PARENT_SCOPE)
endfunction()

# qss_line_captures(<out-var> <regex> <text>): the regex's first capture in
# each line of the text that it matches, in order.
function(qss_line_captures out regex text)
  string(REPLACE "\n" ";" lines "${text}")
  set(captures)
  foreach(line IN LISTS lines)
    if(line MATCHES "${regex}")
      list(APPEND captures "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${captures}" PARENT_SCOPE)
endfunction()
