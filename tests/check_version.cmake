# Every place that states the version states the one project() declares: the
# README (its first lines and the release archive's name), the changelog's
# latest release, and the Python package and client. (The DLL's version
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
