# Fails when the module file is larger than LIMIT bytes. The spares' tables
# are megabytes of zeros at load: constant-initialised with anything but
# zeros, they would be written out whole into the file instead of mapped as
# zero pages.
file(SIZE "${MODULE}" size)
if(size GREATER LIMIT)
  message(FATAL_ERROR "${MODULE} is ${size} bytes, over ${LIMIT}: a static table left the zero pages for the file")
endif()
message(STATUS "${MODULE}: ${size} bytes")
