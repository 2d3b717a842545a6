# The module's exports, one row each: the function; its decorated name for
# the Itanium C++ ABI (Linux), for 32-bit Visual C++ and for 64-bit Visual
# C++; and the signature a Visual C++ demangler must read back from the
# Windows names (INTPTR is int on 32-bit targets, __int64 on 64-bit ones).
# Windows hosts look functions up by the Visual C++ names, so the Windows
# builds export exactly those, whichever compiler made the DLL.
set(QSS_EXPORTS
  "StartServer|_Z11StartServerv|?StartServer@@YAHXZ|?StartServer@@YA_JXZ|INTPTR __cdecl StartServer(void)"
  "GetBufferCount|_Z14GetBufferCountv|?GetBufferCount@@YAHXZ|?GetBufferCount@@YAHXZ|int __cdecl GetBufferCount(void)"
  "GetBufferSampleCount|_Z20GetBufferSampleCountv|?GetBufferSampleCount@@YAHXZ|?GetBufferSampleCount@@YAHXZ|int __cdecl GetBufferSampleCount(void)"
  "GetDroppedCount|_Z15GetDroppedCountv|?GetDroppedCount@@YAHXZ|?GetDroppedCount@@YAHXZ|int __cdecl GetDroppedCount(void)"
  "GetNextRecordSampleCount|_Z24GetNextRecordSampleCountv|?GetNextRecordSampleCount@@YAHXZ|?GetNextRecordSampleCount@@YAHXZ|int __cdecl GetNextRecordSampleCount(void)"
  "ReadStreamingData|_Z17ReadStreamingDataiPdS_PiS0_iS_S0_i|?ReadStreamingData@@YAHHPAN0PAH1H01H@Z|?ReadStreamingData@@YAHHPEAN0PEAH1H01H@Z|int __cdecl ReadStreamingData(int, double *, double *, int *, int *, int, double *, int *, int)"
)

# qss_export_names(<out-var> <column>): column 1 Itanium, 2 Win32, 3 Win64,
# 4 the demangled signature.
function(qss_export_names out column)
  set(names)
  foreach(row IN LISTS QSS_EXPORTS)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields ${column} name)
    list(APPEND names "${name}")
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Writes the linker input that limits the module's exports to the table:
# a version script for ELF, a module-definition file for Windows.
function(qss_write_export_file target)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}")
  if(WIN32)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      set(column 3)
    else()
      set(column 2)
    endif()
    set(text "EXPORTS\n")
    foreach(row IN LISTS QSS_EXPORTS)
      string(REPLACE "|" ";" fields "${row}")
      list(GET fields 1 itanium)
      list(GET fields ${column} visual)
      if(MSVC)
        # Visual C++ already decorates the functions with these names.
        string(APPEND text "  ${visual}\n")
      else()
        # MinGW decorates them the Itanium way: export under the Visual C++
        # name, bound to the function's own symbol.
        string(APPEND text "  ${visual}=${itanium}\n")
      endif()
    endforeach()
    file(GENERATE OUTPUT "${dir}/exports.def" CONTENT "${text}")
    target_sources(${target} PRIVATE "${dir}/exports.def")
  else()
    qss_export_names(names 1)
    list(JOIN names ";\n    " globals)
    file(GENERATE OUTPUT "${dir}/exports.map"
      CONTENT "{\n  global:\n    ${globals};\n  local: *;\n};\n")
    target_link_options(${target} PRIVATE "-Wl,--version-script=${dir}/exports.map")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${dir}/exports.map")
  endif()
endfunction()

# An import library that Visual C++ can link against, made from a module-
# definition file of the Visual C++ names: MinGW's own import library names
# its functions the GNU way. Installed beside the headers' users, in lib/.
function(qss_install_import_library target)
  if(MSVC)
    install(FILES "$<TARGET_LINKER_FILE:${target}>" DESTINATION lib)
    return()
  endif()
  find_program(QSS_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
  if(NOT QSS_DLLTOOL)
    message(WARNING "llvm-dlltool not found (Debian package llvm): no Visual C++ import library")
    return()
  endif()
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(column 3)
    set(machine i386:x86-64)
  else()
    set(column 2)
    set(machine i386)
  endif()
  qss_export_names(names ${column})
  list(JOIN names "\n  " exports)
  get_target_property(name ${target} OUTPUT_NAME)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}")
  file(WRITE "${dir}/import.def" "LIBRARY \"${name}.dll\"\nEXPORTS\n  ${exports}\n")
  add_custom_command(OUTPUT "${dir}/${name}.lib"
    COMMAND "${QSS_DLLTOOL}" -m ${machine} -d "${dir}/import.def" -l "${dir}/${name}.lib"
    DEPENDS "${dir}/import.def" VERBATIM)
  add_custom_target(${target}_import_library ALL DEPENDS "${dir}/${name}.lib")
  install(FILES "${dir}/${name}.lib" DESTINATION lib)
endfunction()
