# 32-bit Windows, the product's own target. Nothing here runs its programs.
set(QSS_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
