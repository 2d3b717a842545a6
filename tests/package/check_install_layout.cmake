# Installs the build into a fresh prefix and checks what a user finds there
# besides the module and headers: the licence, README, changelog and docs,
# and the Python client without its tests.
file(REMOVE_RECURSE "${WORK}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${WORK}"
  RESULT_VARIABLE failed OUTPUT_QUIET)
if(failed)
  message(FATAL_ERROR "cmake --install failed")
endif()
foreach(entry
    "${DOC_DIR}/LICENSE" "${DOC_DIR}/README.md" "${DOC_DIR}/CHANGELOG.md" "${DOC_DIR}/docs/api.md"
    "${DOC_DIR}/docs/guide.md" "${DOC_DIR}/docs/design.md"
    "${DATA_DIR}/QuorlanStreamingServer/python/quorlan_streaming_server.py"
    "${DATA_DIR}/QuorlanStreamingServer/python/pyproject.toml"
    "${DATA_DIR}/QuorlanStreamingServer/examples/c_host.c"
    "${DATA_DIR}/QuorlanStreamingServer/examples/c_module.h")
  if(NOT EXISTS "${WORK}/${entry}")
    message(FATAL_ERROR "the installation lacks ${entry}")
  endif()
endforeach()
# The documents are for users: the day-by-day benchmark log and its raw
# results stay in the source tree.
foreach(entry "${DOC_DIR}/docs/performance-log.md" "${DOC_DIR}/docs/bench-results.json")
  if(EXISTS "${WORK}/${entry}")
    message(FATAL_ERROR "the installation carries ${entry}")
  endif()
endforeach()
if(EXISTS "${WORK}/${DATA_DIR}/QuorlanStreamingServer/python/tests")
  message(FATAL_ERROR "the installation carries the Python client's tests")
endif()
message(STATUS "${WORK}: documents there, no Python tests")
