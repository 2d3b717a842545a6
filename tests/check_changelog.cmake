# The first release's changelog entry describes what the library does; its
# reader has no earlier version to compare with, so it speaks of none.
file(READ "${SOURCE}/CHANGELOG.md" changelog)
string(REGEX MATCH "## 0\\.1\\.0[^\n]*\n(.*)" section "${changelog}")
string(REGEX REPLACE "\n## .*" "" section "${CMAKE_MATCH_1}")
string(TOLOWER "${section}" section)
foreach(phrase "used to" "original design" "no longer" "previously" "formerly" "before this")
  string(FIND "${section}" "${phrase}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "CHANGELOG.md 0.1.0 speaks of an earlier version: '${phrase}'")
  endif()
endforeach()
