# 32-bit Windows, the product's own target. Its programs run here under 32-bit
# Wine through qemu-i386 (cmake/wine/run.sh; run it with --setup once).
set(QSS_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../wine/run.sh")
