# Builds the release archive with cpack and checks that it holds what a
# Windows user takes: the DLL (stripped, with LICENSE's copyright line), both
# headers, an import library whose symbols are the Visual C++ names and the
# MinGW one, the Python and .NET clients (not the Python tests), the Python
# wheel for the DLL's platform with that very DLL inside, the documents, the
# built stream-demo and host example and the C host's source. The import
# libraries are proved by linking hosts against them (windows_hosts/).
#
# -DCPACK= -DBUILD_DIR= -DWORK= -DNM= -DOBJDUMP= -DEXPECTED= (Exports.cmake)
# -DCOLUMN= -DSOURCE= -DWHEEL= (the wheel's file name) -DPLATFORM= (its tag)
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
    "lib/libQuorlan Streaming Server.a"
    "share/QuorlanStreamingServer/python/quorlan_streaming_server.py"
    "share/QuorlanStreamingServer/python/pyproject.toml"
    "share/QuorlanStreamingServer/python/${WHEEL}"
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

# The wheel: for the DLL's platform, with the archive's own DLL and client
# inside, and no other wheel beside it that a pip could take instead.
file(GLOB wheels "${root}/share/QuorlanStreamingServer/python/*.whl")
list(LENGTH wheels count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected the one wheel ${WHEEL} in the archive, found '${wheels}'")
endif()
set(wheel_dir "${WORK}/wheel")
file(REMOVE_RECURSE "${wheel_dir}")
file(MAKE_DIRECTORY "${wheel_dir}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${wheels}" WORKING_DIRECTORY "${wheel_dir}"
  RESULT_VARIABLE result)
file(GLOB wheel_info "${wheel_dir}/*.dist-info/WHEEL")
if(NOT result EQUAL 0 OR NOT wheel_info)
  message(FATAL_ERROR "cannot unpack the wheel ${wheels}")
endif()
file(READ "${wheel_info}" text)
if(NOT text MATCHES "\nTag: py3-none-${PLATFORM}\n" OR NOT text MATCHES "Root-Is-Purelib: false")
  message(FATAL_ERROR "the wheel is not tagged for ${PLATFORM}:\n${text}")
endif()
foreach(pair
    "quorlan_streaming_server.libs/Quorlan Streaming Server.dll|bin/Quorlan Streaming Server.dll"
    "quorlan_streaming_server.py|share/QuorlanStreamingServer/python/quorlan_streaming_server.py")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 inside)
  list(GET pair 1 outside)
  if(NOT EXISTS "${wheel_dir}/${inside}")
    message(FATAL_ERROR "the wheel lacks ${inside}")
  endif()
  file(SHA256 "${wheel_dir}/${inside}" inside_hash)
  file(SHA256 "${root}/${outside}" outside_hash)
  if(NOT inside_hash STREQUAL outside_hash)
    message(FATAL_ERROR "the wheel's ${inside} is not the archive's ${outside}")
  endif()
endforeach()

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
message(STATUS "${archive}: every entry there; the import library and the .NET client name every export; the ${PLATFORM} wheel carries the DLL")
