# Every place that states the version states the one project() declares: the
# README (its first lines and the release archive's name), the changelog's
# latest release, the Python package and client, the public header's macros
# and the Linux module's version string. (The DLL's version
# resource, the archive and the .NET assembly take it from the build, and
# their own tests read it back.)
function(expect file text)
  file(READ "${SOURCE}/${file}" content)
  string(FIND "${content}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${file} does not state version ${VERSION}: no '${text}'")
  endif()
endfunction()
expect(README.md "Version ${VERSION} ")
expect(README.md "QuorlanStreamingServer-${VERSION}-windows-x86.zip")
expect(CHANGELOG.md "## ${VERSION} ")
expect(python/pyproject.toml "version = \"${VERSION}\"")
expect(python/quorlan_streaming_server.py "__version__ = \"${VERSION}\"")
# The newest release comes first, and nothing is left unreleased above it.
file(READ "${SOURCE}/CHANGELOG.md" changelog)
string(REGEX MATCH "\n## [^\n]*" newest "${changelog}")
if(NOT newest MATCHES "^\n## ${VERSION} ")
  message(FATAL_ERROR "CHANGELOG.md's first section is '${newest}', not ${VERSION}")
endif()
# The public header's version macros are written by hand, since the header is
# installed as it is: they state the same version.
file(READ "${SOURCE}/include/quorlan/streaming_server.h" header)
string(REGEX MATCHALL "[0-9]+" parts "${VERSION}")
foreach(part MAJOR MINOR PATCH)
  list(POP_FRONT parts number)
  if(NOT header MATCHES "\n#define QSS_VERSION_${part} ([0-9]+)\n")
    message(FATAL_ERROR "include/quorlan/streaming_server.h defines no QSS_VERSION_${part}")
  endif()
  if(NOT CMAKE_MATCH_1 EQUAL number)
    message(FATAL_ERROR "include/quorlan/streaming_server.h has QSS_VERSION_${part} ${CMAKE_MATCH_1}, the project ${VERSION}")
  endif()
endforeach()
# The Linux module carries its version as a string in its file (its name has
# no version, since hosts load it by that name): MODULE, where given.
if(DEFINED MODULE)
  file(STRINGS "${MODULE}" stated REGEX "^Quorlan Streaming Server [0-9][^ ]*$")
  if(NOT stated STREQUAL "Quorlan Streaming Server ${VERSION}")
    message(FATAL_ERROR "${MODULE} states the version as '${stated}', not 'Quorlan Streaming Server ${VERSION}'")
  endif()
endif()
