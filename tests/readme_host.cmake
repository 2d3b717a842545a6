# Takes the C++ block under "## A whole host" from README.md, builds it as
# shown (the public headers and the platform's loader) with the project's
# warnings as errors and a simulated driver beside it, and runs it against
# MODULE: it must exit 0, every record verified.
file(READ "${SOURCE}/README.md" readme)
string(FIND "${readme}" "## A whole host" at)
if(at LESS 0)
  message(FATAL_ERROR "README.md has no section '## A whole host'")
endif()
string(SUBSTRING "${readme}" ${at} -1 section)
if(NOT section MATCHES "```cpp\n(.*)")
  message(FATAL_ERROR "no ```cpp block under '## A whole host'")
endif()
set(rest "${CMAKE_MATCH_1}")
string(FIND "${rest}" "```" end)
string(SUBSTRING "${rest}" 0 ${end} block)
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/readme_host.cpp" "${block}")
execute_process(
  COMMAND ${CXX} -std=c++17 -O1 -Wall -Wextra -Wpedantic -Wshadow -Werror
    -I ${SOURCE}/include -I ${SOURCE}/tools/source
    ${WORK}/readme_host.cpp ${SOURCE}/tests/host/readme_driver.cpp
    ${SOURCE}/tools/source/sim_source.cpp
    -o ${WORK}/readme_host -ldl -pthread
  RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(failed)
  message(FATAL_ERROR "README.md's host does not compile:\n${out}\n${err}")
endif()
execute_process(COMMAND ${WORK}/readme_host ${MODULE}
  RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
if(failed OR NOT out MATCHES "readme host: [1-9][0-9]* records verified, 0 lost")
  message(FATAL_ERROR "README.md's host failed (${failed}):\n${out}\n${err}")
endif()
message(STATUS "${out}")
