# Fails when the module file is larger than LIMIT bytes. The spares' tables
# are megabytes of zeros at load: constant-initialised with anything but
# zeros, they would be written out whole into the file instead of mapped as
# zero pages.
#
# With DOC and KIND (dll32, dll64 or so), also when it is larger than the
# figure DOC states for that kind of module ("The 32-bit DLL is a file of
# under 64 KiB"): the docs' size is the bound, so it cannot go stale.
file(SIZE "${MODULE}" size)
if(size GREATER LIMIT)
  message(FATAL_ERROR "${MODULE} is ${size} bytes, over ${LIMIT}: a static table left the zero pages for the file")
endif()
if(DEFINED DOC)
  set(names_dll32 "32-bit DLL")
  set(names_dll64 "64-bit DLL")
  set(names_so "`.so`")
  if(NOT DEFINED names_${KIND})
    message(FATAL_ERROR "KIND is '${KIND}', not dll32, dll64 or so")
  endif()
  file(READ "${DOC}" text)
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")
  string(REGEX MATCHALL "${names_${KIND}}[a-z ]* file of under [0-9]+ KiB" stated "${text}")
  list(LENGTH stated count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "${DOC} states the ${names_${KIND}}'s size ${count} times, not once as '${names_${KIND}} is a file of under N KiB'")
  endif()
  string(REGEX REPLACE ".* under ([0-9]+) KiB$" "\\1" kib "${stated}")
  math(EXPR bound "${kib} * 1024")
  if(NOT size LESS bound)
    message(FATAL_ERROR "${MODULE} is ${size} bytes: ${DOC} says the ${names_${KIND}} is under ${kib} KiB (${bound} bytes)")
  endif()
  message(STATUS "${MODULE}: ${size} bytes, under the ${kib} KiB ${DOC} states")
else()
  message(STATUS "${MODULE}: ${size} bytes")
endif()
