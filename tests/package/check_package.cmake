# Builds the release archive with cpack and checks that it holds what a
# Windows user takes: the DLL (stripped, with LICENSE's copyright line), both
# headers, an import library whose symbols are the Visual C++ names, the
# Python and .NET clients (not the Python tests), the documents, the built
# stream-demo and host example and the C host's source. The import
# libraries are proved by linking hosts against them (windows_hosts/).
execute_process(COMMAND "${CPACK}" -G ZIP -B "${WORK}" --config "${BUILD_DIR}/CPackConfig.cmake"
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${out}\n${err}")
endif()
file(GLOB archive "${WORK}/*.zip")
list(LENGTH archive count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one archive in ${WORK}, found '${archive}'")
endif()
file(REMOVE_RECURSE "${WORK}/unpacked")
file(MAKE_DIRECTORY "${WORK}/unpacked")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${archive}" WORKING_DIRECTORY "${WORK}/unpacked")
file(GLOB root "${WORK}/unpacked/*")

foreach(entry
    "bin/Quorlan Streaming Server.dll"
    "include/quorlan/streaming_server.h"
    "include/quorlan/stream_packet.h"
    "lib/Quorlan Streaming Server.lib"
    "share/QuorlanStreamingServer/python/quorlan_streaming_server.py"
    "share/QuorlanStreamingServer/python/pyproject.toml"
    "share/QuorlanStreamingServer/dotnet/QuorlanStreamingServer.cs"
    "share/QuorlanStreamingServer/dotnet/QuorlanStreamingServer.csproj"
    "share/QuorlanStreamingServer/examples/c_host.c"
    "share/QuorlanStreamingServer/examples/c_module.h"
    "bin/stream-demo.exe" "bin/host-example.exe"
    "README.md" "LICENSE" "CHANGELOG.md" "docs/api.md" "docs/guide.md")
  if(NOT EXISTS "${root}/${entry}")
    message(FATAL_ERROR "the archive lacks ${entry}")
  endif()
endforeach()

if(EXISTS "${root}/share/QuorlanStreamingServer/python/tests")
  message(FATAL_ERROR "the archive carries the Python client's tests")
endif()

# A release DLL without debug sections, its copyright line LICENSE's.
set(dll "${root}/bin/Quorlan Streaming Server.dll")
execute_process(COMMAND "${OBJDUMP}" -h "${dll}" OUTPUT_VARIABLE sections RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR sections MATCHES "\\.debug_")
  message(FATAL_ERROR "the DLL in the archive carries debug sections:\n${sections}")
endif()
file(STRINGS "${SOURCE}/LICENSE" copyright REGEX "^Copyright " LIMIT_COUNT 1)
file(STRINGS "${dll}" resource ENCODING UTF-16LE REGEX "^Copyright ")
if(NOT copyright OR NOT resource STREQUAL copyright)
  message(FATAL_ERROR "the DLL's LegalCopyright is '${resource}', LICENSE says '${copyright}'")
endif()

execute_process(COMMAND "${NM}" "${root}/lib/Quorlan Streaming Server.lib"
  OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot list the import library's symbols")
endif()
include("${EXPECTED}")
qss_export_names(names ${COLUMN})
foreach(name IN LISTS names)
  string(FIND "${symbols}" "__imp_${name}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the import library does not name ${name}:\n${symbols}")
  endif()
endforeach()
file(READ "${root}/share/QuorlanStreamingServer/dotnet/QuorlanStreamingServer.cs" client)
foreach(name IN LISTS names)
  string(FIND "${client}" "\"${name}\"" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the .NET client in the archive does not name ${name}")
  endif()
endforeach()
message(STATUS "${archive}: every entry there; the import library and the .NET client name every export")
