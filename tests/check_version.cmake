# The README and the changelog state the version that project() declares.
file(READ "${SOURCE}/README.md" readme)
file(READ "${SOURCE}/CHANGELOG.md" changelog)
string(FIND "${readme}" "Version ${VERSION} " at_readme)
string(FIND "${changelog}" "## ${VERSION} " at_changelog)
if(at_readme EQUAL -1 OR at_changelog EQUAL -1)
  message(FATAL_ERROR "README.md or CHANGELOG.md does not state version ${VERSION}")
endif()
