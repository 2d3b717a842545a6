# docs/api.md says how much of a process's address space the module takes
# once loaded, most of it the spares' table, which starts as zeros (.bss):
# "about 8.4 MiB of a 32-bit process's address space once loaded: 8.3 MiB of
# it is the table", and "In a 64-bit process the table takes 16.5 MiB". This
# measures MODULE's sections with OBJDUMP (objdump -h) and holds it to the
# figures for its BITS: the table, its zero-filled section, within a tenth
# of a MiB of what the doc says; for the 32-bit DLL (WINDOWS), the span of
# everything it maps as well.
file(READ "${DOC}" doc)
string(REGEX REPLACE "[ \n]+" " " doc "${doc}")
if(NOT doc MATCHES "takes about ([0-9.]+) MiB of a 32-bit process's address space once loaded: ([0-9.]+) MiB of it is the table")
  message(FATAL_ERROR "${DOC} no longer states the 32-bit module's address space as this check reads it")
endif()
set(span32 "${CMAKE_MATCH_1}")
set(table32 "${CMAKE_MATCH_2}")
if(NOT doc MATCHES "In a 64-bit process the table takes ([0-9.]+) MiB of address space")
  message(FATAL_ERROR "${DOC} no longer states the 64-bit table's address space as this check reads it")
endif()
set(table64 "${CMAKE_MATCH_1}")

execute_process(COMMAND ${OBJDUMP} -h ${MODULE} RESULT_VARIABLE failed OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} -h ${MODULE} failed:\n${err}")
endif()
# Each section's line, then its flags on the next: the mapped ones are ALLOC.
string(REGEX MATCHALL " [0-9]+ ([^ \n]+) +([0-9a-f]+) +([0-9a-f]+) +[0-9a-f]+ +[0-9a-f]+ +[^\n]*\n +[^\n]*"
  sections "${out}")
set(zeros 0)
set(low "")
set(high 0)
foreach(section IN LISTS sections)
  string(REGEX MATCH " [0-9]+ ([^ \n]+) +([0-9a-f]+) +([0-9a-f]+)" fields "${section}")
  set(name "${CMAKE_MATCH_1}")
  math(EXPR size "0x${CMAKE_MATCH_2}")
  math(EXPR start "0x${CMAKE_MATCH_3}")
  if(NOT section MATCHES "ALLOC")
    continue()
  endif()
  if(name STREQUAL ".bss")
    set(zeros ${size})
  endif()
  math(EXPR end "${start} + ${size}")
  if(low STREQUAL "" OR start LESS low)
    set(low ${start})
  endif()
  if(end GREATER high)
    set(high ${end})
  endif()
endforeach()
math(EXPR span "${high} - ${low}")

# MiB in tenths, rounded to nearest, so that "8.1" compares with 81.
function(tenths variable bytes)
  math(EXPR value "(${bytes} * 10 + 524288) / 1048576")
  set(${variable} ${value} PARENT_SCOPE)
endfunction()
function(stated_tenths variable text)
  if(text MATCHES "^([0-9]+)\\.([0-9])$")
    math(EXPR value "${CMAKE_MATCH_1} * 10 + ${CMAKE_MATCH_2}")
  else()
    math(EXPR value "${text} * 10")
  endif()
  set(${variable} ${value} PARENT_SCOPE)
endfunction()

if(BITS EQUAL 32)
  stated_tenths(table "${table32}")
else()
  stated_tenths(table "${table64}")
endif()
tenths(zeros_tenths ${zeros})
if(NOT zeros_tenths EQUAL table)
  message(FATAL_ERROR "${MODULE}: its zero-filled section (.bss) is ${zeros} bytes, where "
    "${DOC} says the ${BITS}-bit table takes ${table} tenths of a MiB")
endif()
if(BITS EQUAL 32 AND WINDOWS)
  stated_tenths(stated_span "${span32}")
  tenths(span_tenths ${span})
  if(NOT span_tenths EQUAL stated_span)
    message(FATAL_ERROR "${MODULE} maps ${span} bytes, where ${DOC} says about ${span32} MiB")
  endif()
endif()
message(STATUS "${MODULE}: .bss ${zeros} bytes, ${span} bytes mapped")
