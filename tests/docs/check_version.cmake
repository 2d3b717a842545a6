# Every place that states the version states the one project() declares: the
# README (its first lines and the release archive's name), the changelog's
# latest release (below its Unreleased section), the Python package and
# client, the public header's macros and the Linux module's version string.
# (The DLL's version resource, the archive and the .NET assembly take it from
# the build, and their own tests read it back.)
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
# Every change adds to one "## Unreleased" section at the top; the newest
# release, the version project() declares, comes next, with nothing between
# and no second Unreleased section further down.
file(READ "${SOURCE}/CHANGELOG.md" changelog)
string(REGEX MATCHALL "\n## [^\n]*" sections "${changelog}")
list(LENGTH sections count)
if(count LESS 2)
  message(FATAL_ERROR "CHANGELOG.md has no '## Unreleased' section above '## ${VERSION}'")
endif()
list(GET sections 0 first)
list(GET sections 1 newest)
if(NOT first STREQUAL "\n## Unreleased")
  message(FATAL_ERROR "CHANGELOG.md's first section is '${first}', not '## Unreleased'")
endif()
if(NOT newest MATCHES "^\n## ${VERSION} \\([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]\\)$")
  message(FATAL_ERROR "CHANGELOG.md's section after Unreleased is '${newest}', not "
    "'## ${VERSION} (date)'")
endif()
list(SUBLIST sections 1 -1 released)
foreach(section IN LISTS released)
  if(section MATCHES "Unreleased")
    message(FATAL_ERROR "CHANGELOG.md has a second Unreleased section: '${section}'")
  endif()
endforeach()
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
