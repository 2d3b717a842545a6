# Builds the release archive with cpack, unpacks it, and builds a host of each
# kind a Windows user has against the package inside it, each in the two ways
# a user links: through find_package and target_link_libraries, and on the
# command line with -L<archive>/lib "-lQuorlan Streaming Server" (MinGW with
# -static, as its hosts carry their runtime; there ld takes only lib<name>.a
# or <name>.lib). One host is compiled for the Visual C++ ABI (clang, linked
# by lld-link), one with MinGW g++. Each runs under the emulator and must
# read back every record it sent.
#
# -DCPACK= -DBUILD_DIR= -DWORK= -DEMULATOR= (a ;-list) -DTOOLCHAIN= (the
# MinGW toolchain file) -DMINGW_CXX= (its g++) -DBITS=32|64 -DSOURCE= (this
# folder)
function(step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(failed)
    message(FATAL_ERROR "${what} failed:\n${out}\n${err}")
  endif()
  set(output "${out}${err}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/unpacked")
step("cpack" "${CPACK}" -G ZIP -B "${WORK}" --config "${BUILD_DIR}/CPackConfig.cmake")
file(GLOB archive "${WORK}/*.zip")
step("unpacking ${archive}" "${CMAKE_COMMAND}" -E tar xf "${archive}" WORKING_DIRECTORY "${WORK}/unpacked")
file(GLOB root "${WORK}/unpacked/*")
set(package_dir "${root}/lib/cmake/QuorlanStreamingServer")

# The three kernel32 functions the Visual C++ host calls, as an import
# library: there is no Windows SDK here.
if(BITS EQUAL 32)
  set(msvc_target i686-pc-windows-msvc)
  set(machine i386)
  set(functions "GetStdHandle@4\n  WriteFile@20\n  ExitProcess@4")
else()
  set(msvc_target x86_64-pc-windows-msvc)
  set(machine i386:x86-64)
  set(functions "GetStdHandle\n  WriteFile\n  ExitProcess")
endif()

set(kinds mingw)
find_program(CLANGXX NAMES clang++ clang++-14)
find_program(LLD_LINK NAMES lld-link lld-link-14)
find_program(LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
if(CLANGXX AND LLD_LINK AND LLVM_DLLTOOL)
  list(APPEND kinds msvc)
  file(WRITE "${WORK}/kernel32.def" "LIBRARY kernel32.dll\nEXPORTS\n  ${functions}\n")
  step("llvm-dlltool" "${LLVM_DLLTOOL}" -m ${machine} -k -d "${WORK}/kernel32.def"
    -l "${WORK}/kernel32.lib")
else()
  message(STATUS "skipped: the Visual C++ host needs clang++, lld-link and llvm-dlltool (Debian: clang lld llvm)")
endif()

# run(<kind> <host.exe>): runs a host beside the archive's DLL.
function(run kind host)
  get_filename_component(dir "${host}" DIRECTORY)
  file(COPY "${root}/bin/Quorlan Streaming Server.dll" DESTINATION "${dir}")
  step("running the ${kind} host" ${EMULATOR} "${host}")
  if(NOT output MATCHES "linked host: ok")
    message(FATAL_ERROR "the ${kind} host did not say ok:\n${output}")
  endif()
  message(STATUS "${kind} host linked against ${archive}: ok")
endfunction()

set(library -L "${root}/lib" "-lQuorlan Streaming Server")
foreach(kind IN LISTS kinds)
  file(MAKE_DIRECTORY "${WORK}/${kind}-l")
  set(host "${WORK}/${kind}-l/linked_host.exe")
  if(kind STREQUAL "msvc")
    step("linking the msvc host by -l" "${CLANGXX}" --target=${msvc_target} -std=c++17 -O2
      -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector -I "${root}/include"
      "${SOURCE}/linked_host.cpp" -fuse-ld=lld-link -nostdlib
      -Wl,/nodefaultlib,/entry:main,/subsystem:console ${library} "${WORK}/kernel32.lib" -o "${host}")
  else()
    step("linking the mingw host by -static -l" "${MINGW_CXX}" -static -std=c++17 -O2
      -I "${root}/include" "${SOURCE}/linked_host.cpp" ${library} -o "${host}")
  endif()
  run("${kind} -l" "${host}")
endforeach()

foreach(kind IN LISTS kinds)
  if(kind STREQUAL "msvc")
    set(options "-DCMAKE_TOOLCHAIN_FILE=${SOURCE}/clang-msvc.cmake" -DQSS_MSVC_TARGET=${msvc_target}
      "-DQSS_KERNEL32=${WORK}/kernel32.lib" "-DCMAKE_CXX_COMPILER=${CLANGXX}")
  else()
    set(options "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}")
  endif()
  set(build "${WORK}/${kind}")
  step("configuring the ${kind} host" "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${build}" ${options}
    -DCMAKE_BUILD_TYPE=Release "-DQuorlanStreamingServer_DIR=${package_dir}")
  step("building the ${kind} host" "${CMAKE_COMMAND}" --build "${build}")
  run("${kind} find_package" "${build}/linked_host.exe")
endforeach()
