# Takes a host loop from the documents as they stand, builds it as shown (the
# public headers and the platform's loader) with warnings as errors beside
# the live driver (tests/host/live_driver.cpp), and runs it RUNS times
# against MODULE: each run must exit 0, every record, block header and
# sample verified while the driver's producers kept sending.
#
# DOC (default README.md; relative to SOURCE, or absolute) and SECTION
# (default "## A whole host") say where: the first ```LANG block after the
# line SECTION. LANG is cpp (default) or c; a C block is compiled as C99 by
# CC. RUNS defaults to 1. All runs are made, and the count of failed ones
# reported, so that a loop that loses data now and then shows how often.
if(NOT DEFINED DOC)
  set(DOC README.md)
endif()
if(NOT DEFINED SECTION)
  set(SECTION "## A whole host")
endif()
if(NOT DEFINED LANG)
  set(LANG cpp)
endif()
if(NOT DEFINED RUNS)
  set(RUNS 1)
endif()
if(IS_ABSOLUTE "${DOC}")
  set(doc_path "${DOC}")
else()
  set(doc_path "${SOURCE}/${DOC}")
endif()

file(READ "${doc_path}" text)
string(FIND "${text}" "${SECTION}\n" at)
if(at LESS 0)
  message(FATAL_ERROR "${DOC} has no line '${SECTION}'")
endif()
string(SUBSTRING "${text}" ${at} -1 section)
string(FIND "${section}" "```${LANG}\n" start)
if(start LESS 0)
  message(FATAL_ERROR "no ```${LANG} block after '${SECTION}' in ${DOC}")
endif()
string(LENGTH "```${LANG}\n" fence)
math(EXPR start "${start} + ${fence}")
string(SUBSTRING "${section}" ${start} -1 rest)
string(FIND "${rest}" "\n```" end)
math(EXPR end "${end} + 1")
string(SUBSTRING "${rest}" 0 ${end} block)

file(MAKE_DIRECTORY "${WORK}")
set(warnings -Wall -Wextra -Wpedantic -Wshadow -Werror)
set(includes -I ${SOURCE}/include -I ${SOURCE}/tools/source)
set(driver ${SOURCE}/tests/host/live_driver.cpp ${SOURCE}/tools/source/sim_source.cpp)
if(LANG STREQUAL "c")
  file(WRITE "${WORK}/host.c" "${block}")
  execute_process(
    COMMAND ${CC} -std=c99 -O1 ${warnings} ${includes} -c ${WORK}/host.c -o ${WORK}/host.o
    RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT failed)
    execute_process(
      COMMAND ${CXX} -std=c++17 -O1 ${warnings} ${includes} -DQSS_LIVE_DRIVER_FOR_C
        ${WORK}/host.o ${driver} -o ${WORK}/host -ldl -pthread
      RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  endif()
else()
  file(WRITE "${WORK}/host.cpp" "${block}")
  execute_process(
    COMMAND ${CXX} -std=c++17 -O1 ${warnings} ${includes}
      ${WORK}/host.cpp ${driver} -o ${WORK}/host -ldl -pthread
    RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
endif()
if(failed)
  message(FATAL_ERROR "the host under '${SECTION}' in ${DOC} does not compile:\n${out}\n${err}")
endif()

if(NOT DEFINED RUN_TIMEOUT)
  set(RUN_TIMEOUT 60)
endif()
set(run_timeout ${RUN_TIMEOUT})
set(failures 0)
set(first_failure "")
set(last "")
foreach(run RANGE 1 ${RUNS})
  execute_process(COMMAND ${WORK}/host ${MODULE}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT ${run_timeout})
  if(NOT status EQUAL 0 OR NOT out MATCHES "live driver: [1-9][0-9]* records verified")
    math(EXPR failures "${failures} + 1")
    if(first_failure STREQUAL "")
      set(first_failure "run ${run} (${status}):\n${out}\n${err}")
    endif()
    if(NOT status MATCHES "^[0-9]+$")
      break()  # a hang or a crash, not a verdict: the other runs would say no more
    endif()
  else()
    set(last "${out}")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "the host under '${SECTION}' in ${DOC} failed ${failures} of ${RUNS} runs; "
    "the first: ${first_failure}")
endif()
message(STATUS "${RUNS} runs, the last: ${last}")
