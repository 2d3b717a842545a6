# Fails unless the module's dynamic symbol table defines exactly the functions
# of the export table, and no other function.
include(${EXPECTED})
include(${CMAKE_CURRENT_LIST_DIR}/../script_support.cmake)
qss_export_names(expected 1)
qss_run(table "nm on ${MODULE}" COMMAND ${NM} -D --defined-only ${MODULE})
qss_line_captures(functions "^[0-9a-f]+ [TtWwi] (.+)$" "${table}")
list(SORT functions)
list(SORT expected)
if(NOT functions STREQUAL expected)
  message(FATAL_ERROR "module exports\n  ${functions}\nexpected\n  ${expected}")
endif()
message(STATUS "exports: ${functions}")
