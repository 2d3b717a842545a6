# 64-bit Windows; its programs run here under Wine (cmake/wine/run.sh; run it
# with --setup once).
set(QSS_MINGW_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../wine/run.sh")
