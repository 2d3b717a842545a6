cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/../script_support.cmake)
# README.md shows a stream-demo run: every line it shows must be one the demo
# prints, in the demo's order, and the reader's line word for word (it states
# how long a wait lasts, which docs/guide.md repeats). Runs DEMO briefly and
# compares the labels, the text before each ': '.
file(READ "${SOURCE}/README.md" readme)
if(NOT readme MATCHES "`stream-demo` on the development machine[^`]*```\n([^`]*)```")
  message(FATAL_ERROR "README.md shows no stream-demo run")
endif()
set(run "${CMAKE_MATCH_1}")
string(REPLACE "\n" ";" shown "${run}")
# A healthy run, as a user's machine would show it: the producers kept their
# rate, and no line names a path of the machine it was taken on.
if(run MATCHES "\nrate short: ")
  message(FATAL_ERROR "README.md shows a run whose producers fell short of their rate")
endif()
if(NOT run MATCHES "\nresult: ok\n")
  message(FATAL_ERROR "README.md shows a run that did not end 'result: ok'")
endif()
if(run MATCHES "(^|[ \n])(/|[A-Za-z]:\\\\)[^ \n]*")
  message(FATAL_ERROR "README.md's stream-demo run names a path: '${CMAKE_MATCH_0}'")
endif()
qss_run(out "stream-demo" TIMEOUT 120
  COMMAND ${DEMO} --seconds 0.3 --rate 0 --producers 1 --blocks 1 --samples 16 --batch 64)
qss_line_captures(labels "^([a-z][^:]*): " "${out}")
qss_line_captures(readers "^(reader: .*)$" "${out}")
set(reader)
if(readers)
  list(GET readers -1 reader)
endif()
# Lines the demo prints only in some runs.
set(optional "rate short" "drain after the source stopped" "buffer limit" "module lacks"
  "packets dropped at the buffer limit")
set(at 0)
foreach(line IN LISTS shown)
  if(NOT line MATCHES "^([a-z][^:]*): ")
    continue()
  endif()
  set(label "${CMAKE_MATCH_1}")
  if(label IN_LIST optional AND NOT label IN_LIST labels)
    continue()
  endif()
  list(SUBLIST labels ${at} -1 rest)
  list(FIND rest "${label}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "README.md shows a '${label}:' line the demo does not print "
      "there (in its order):\n${out}")
  endif()
  math(EXPR at "${at} + ${found} + 1")
  if(label STREQUAL "reader" AND NOT line STREQUAL "${reader}")
    message(FATAL_ERROR "README.md shows '${line}'; the demo prints '${reader}'")
  endif()
endforeach()
# And the README leaves out none of the lines a run prints by default, but
# the module's path, which it says it leaves out, and 'wakes: none
# measured', which a run prints when it measured no wait.
set(shown_labels)
foreach(line IN LISTS shown)
  if(line MATCHES "^([a-z][^:]*): ")
    list(APPEND shown_labels "${CMAKE_MATCH_1}")
  endif()
endforeach()
foreach(label IN LISTS labels)
  if(NOT label IN_LIST shown_labels AND NOT label IN_LIST optional AND NOT label STREQUAL "module"
     AND NOT label STREQUAL "wakes")
    message(FATAL_ERROR "README.md's stream-demo run leaves out the '${label}:' line the demo "
      "prints:\n${out}")
  endif()
endforeach()
# The prose, in the guide's account of the lines: the reader waits so many ms
# at most at a time.
if(NOT reader MATCHES "or ([0-9]+) ms\\)")
  message(FATAL_ERROR "the reader's line names no wait: ${reader}")
endif()
file(READ "${SOURCE}/docs/guide.md" guide)
string(FIND "${guide}" "`WaitForBufferCount`, ${CMAKE_MATCH_1} ms at most" said)
if(said EQUAL -1)
  message(FATAL_ERROR "docs/guide.md does not say the reader waits ${CMAKE_MATCH_1} ms at most")
endif()
