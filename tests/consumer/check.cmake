# Installs the build into a fresh prefix, builds the consumer project against
# it with find_package, and runs the consumer.
file(REMOVE_RECURSE "${WORK}")
set(prefix "${WORK}/prefix")
function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed)
  if(failed)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed: ${command}")
  endif()
endfunction()
step(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
step(${CMAKE_COMMAND} -S "${CONSUMER}" -B "${WORK}/build"
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX})
step(${CMAKE_COMMAND} --build "${WORK}/build")
step("${WORK}/build/consumer")
