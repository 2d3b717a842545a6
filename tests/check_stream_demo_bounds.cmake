# Runs stream-demo (COMMAND, a ;-list) and holds it to the bounds it
# reports: it sends no more than the rate allows in --seconds, and its queue
# never gets further ahead of the reader than its backlog bound, give or take
# a packet per producer. A source that starts before the host or the clock,
# or that runs ahead of the reader without bound, fails it.
execute_process(COMMAND ${COMMAND} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err
  TIMEOUT 300)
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
