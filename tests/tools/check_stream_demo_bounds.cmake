# Runs stream-demo (COMMAND, a ;-list) and holds it to the bounds it
# reports: it sends no more than the rate allows in --seconds, and its queue
# never gets further ahead of the reader than its backlog bound, give or take
# a packet per producer. A source that starts before the host or the clock,
# or that runs ahead of the reader without bound, fails it. Where the build
# is not sanitized (HOLD_TO_TIME_AND_MEMORY), the run also keeps to the
# memory bound it was accepted under, and to --seconds within an allowance
# for setting up, the packets in flight at the stop and the drain of the
# backlog: a shape whose packets, backlog or spares the bound left out, or a
# stop or drain that waits on far more than the backlog, fails it.
set(allowance_seconds 5)
# What the process holds beside the run's own data: code, libraries, stacks.
set(baseline_kib 65536)
function(now_microseconds variable)
  string(TIMESTAMP seconds "%s" UTC)
  string(TIMESTAMP micro "%f" UTC)
  math(EXPR value "${seconds} * 1000000 + ${micro}")
  set(${variable} ${value} PARENT_SCOPE)
endfunction()
now_microseconds(began)
# --verbose: the backlog bound, the peak queue depth and the memory bound are
# among the internals.
execute_process(COMMAND ${COMMAND} --verbose RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err
  TIMEOUT 300)
now_microseconds(ended)
if(NOT result EQUAL 0 OR NOT out MATCHES "\nresult: ok\n")
  message(FATAL_ERROR "stream-demo exited ${result}:\n${out}\n${err}")
endif()

function(field name regex variable)
  if(NOT out MATCHES "\n${name}: ${regex}")
    message(FATAL_ERROR "no '${name}:' line matching '${regex}' in:\n${out}")
  endif()
  set(${variable} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

field(producers "([0-9]+)\n" producers)
field(sent "([0-9]+)\n" sent)
if(DEFINED ALLOWED AND sent GREATER ALLOWED)
  message(FATAL_ERROR "sent ${sent} packets, more than the ${ALLOWED} the rate allows:\n${out}")
endif()
field("backlog bound" "([0-9]+) packets" bound)
field("peak queue depth" "([0-9]+)\n" depth)
math(EXPR most_depth "${bound} + ${producers}")
if(depth GREATER most_depth)
  message(FATAL_ERROR "peak queue depth ${depth} passes the backlog bound ${bound} "
    "and one packet per producer:\n${out}")
endif()
message(STATUS "sent ${sent}, peak queue depth ${depth} of a bound of ${bound}")
if(NOT HOLD_TO_TIME_AND_MEMORY)
  return()
endif()
field(seconds "([0-9.e+-]+)\n" seconds)
math(EXPR took_ms "(${ended} - ${began}) / 1000")
# math() takes integers: --seconds in milliseconds, rounded up.
if(NOT seconds MATCHES "^([0-9]+)([.]([0-9]*))?$")
  message(FATAL_ERROR "'seconds: ${seconds}' is no decimal number:\n${out}")
endif()
set(whole "${CMAKE_MATCH_1}")
string(SUBSTRING "${CMAKE_MATCH_3}000" 0 3 fraction)
math(EXPR most_ms "${whole} * 1000 + 1${fraction} - 1000 + 1 + ${allowance_seconds} * 1000")
if(took_ms GREATER most_ms)
  message(FATAL_ERROR "ran ${took_ms} ms for --seconds ${seconds}, past the ${allowance_seconds} s "
    "allowance:\n${out}")
endif()
field("peak memory" "([0-9]+) KiB" peak)
field("memory bound" "([0-9]+) MiB" bound_mib)
math(EXPR most_kib "${bound_mib} * 1024 + ${baseline_kib}")
if(peak GREATER most_kib)
  message(FATAL_ERROR "peak memory ${peak} KiB passes the bound of ${bound_mib} MiB the shape "
    "was accepted under (and ${baseline_kib} KiB for the process itself):\n${out}")
endif()
message(STATUS "${took_ms} ms for --seconds ${seconds}; peak memory ${peak} KiB of ${bound_mib} MiB")
