# The first release's changelog entry describes what the library does; its
# reader has no earlier version to compare with, so it speaks of none. Nor
# does it name an export the table marks as added since the first release.
file(READ "${SOURCE}/CHANGELOG.md" changelog)
string(REGEX MATCH "## 0\\.1\\.0[^\n]*\n(.*)" section "${changelog}")
string(REGEX REPLACE "\n## .*" "" section "${CMAKE_MATCH_1}")
foreach(phrase "used to" "original design" "no longer" "previously" "formerly" "before this")
  string(TOLOWER "${section}" lower)
  string(FIND "${lower}" "${phrase}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "CHANGELOG.md 0.1.0 speaks of an earlier version: '${phrase}'")
  endif()
endforeach()
include("${SOURCE}/cmake/Exports.cmake")
foreach(row IN LISTS QSS_EXPORTS)
  string(REGEX REPLACE "\\|.*" "" function "${row}")
  list(FIND QSS_FIRST_EXPORTS "${function}" first)
  string(FIND "${section}" "${function}" at)
  if(first EQUAL -1 AND NOT at EQUAL -1)
    message(FATAL_ERROR "CHANGELOG.md 0.1.0 names ${function}, which the export table "
      "(cmake/Exports.cmake, QSS_FIRST_EXPORTS) says came later")
  endif()
endforeach()
