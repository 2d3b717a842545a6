# clang in the Visual C++ ABI, linking with lld-link: what a Visual C++ host
# produces, built here where there is no Visual C++ runtime or Windows SDK.
# The host therefore uses neither (no C runtime: its entry is main, and it
# calls kernel32 itself). QSS_MSVC_TARGET is i686-pc-windows-msvc or
# x86_64-pc-windows-msvc.
set(CMAKE_SYSTEM_NAME Windows)
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER clang++)
endif()
set(CMAKE_CXX_COMPILER_TARGET ${QSS_MSVC_TARGET})

set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_CXX_FLAGS_INIT "-ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld-link -nostdlib -Wl,/nodefaultlib,/entry:main,/subsystem:console")
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "Nothing from a Windows SDK, which is not here")
