# What a user takes from the package: installs the build into WORK, compiles
# the installed client on its own into a library, the tests against that
# library, and runs them against the installed module.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK}")
run("install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${WORK}/prefix")
set(dir "${WORK}/prefix/share/QuorlanStreamingServer/dotnet")
file(READ "${dir}/QuorlanStreamingServer.csproj" project)
if(NOT project MATCHES "<Version>${VERSION}</Version>")
  message(FATAL_ERROR "the installed project file does not carry version ${VERSION}:\n${project}")
endif()
run("compiling the installed client" "${MCS}" -nologo -warnaserror+ -target:library
  "-out:${WORK}/Quorlan.StreamingServer.dll" "${dir}/QuorlanStreamingServer.cs")
run("compiling the tests against it" "${MCS}" -nologo -warnaserror+ -target:exe
  "-r:${WORK}/Quorlan.StreamingServer.dll" "-out:${WORK}/tests.exe" "${TESTS}")
run("the tests" "${MONO}" "${WORK}/tests.exe" "${WORK}/prefix/${LIBDIR}/${MODULE_NAME}" "${OLDER}"
  "${EXPORTS}")
message(STATUS "${output}")
if(NOT output MATCHES "[0-9]+ passed, 0 failed")
  message(FATAL_ERROR "the tests did not pass")
endif()
