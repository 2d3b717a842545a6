# 64-bit Windows; its programs run here under Wine.
set(QSS_MINGW_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)

find_program(QSS_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(QSS_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QSS_WINE64}")
endif()
