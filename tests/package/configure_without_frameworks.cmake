# Configures the project as on a machine with only a compiler and CMake
# (GoogleTest and Google Benchmark hidden from find_package): configuring must
# succeed, saying in one line each that the tests and the benchmarks are off.
file(REMOVE_RECURSE "${WORK}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G ${GENERATOR}
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
  RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(failed)
  message(FATAL_ERROR "configuring without the test frameworks failed:\n${out}\n${err}")
endif()
foreach(line "GoogleTest not found [^\n]*: tests switched off"
             "Google Benchmark not found [^\n]*: benchmarks switched off")
  if(NOT out MATCHES "${line}")
    message(FATAL_ERROR "no line matching '${line}' in:\n${out}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
