# Import libraries for hosts that link the Windows DLL instead of loading it
# by name. The DLL exports Visual C++'s decorated names, so each compiler
# family needs its own:
#
# - Visual C++ (and clang targeting it) calls the functions by those very
#   names: "Quorlan Streaming Server.lib", from a module-definition file of
#   the Visual C++ names.
# - MinGW g++ calls them by Itanium names (_Z11StartServerv): the DLL's own
#   import library, "libQuorlan Streaming Server.a", is remade so that
#   each Itanium name imports the export of the Visual C++ name
#   (`itanium == visual` in the module-definition file). The linker's own
#   one names the Visual C++ exports the MinGW way, which no host calls.
#   It is named .a, not .dll.a: with -static, which MinGW hosts use to carry
#   their runtime, ld looks only for lib<name>.a and <name>.lib, and would
#   otherwise take the Visual C++ one from the same folder.
#
# The package config hands each host the one for its compiler.
include("${CMAKE_CURRENT_LIST_DIR}/Exports.cmake")

# qss_import_library_def(<file> <column> <map-from-itanium>): writes the
# module-definition file of the exports' names for the DLL built here.
function(qss_import_library_def file column map)
  get_target_property(name quorlan_streaming_server OUTPUT_NAME)
  set(text "LIBRARY \"${name}.dll\"\nEXPORTS\n")
  foreach(row IN LISTS QSS_EXPORTS)
    qss_export_row("${row}")
    list(GET export_fields ${column} visual)
    if(map)
      string(APPEND text "  ${export_itanium} == ${visual}\n")
    else()
      string(APPEND text "  ${visual}\n")
    endif()
  endforeach()
  file(WRITE "${file}" "${text}")
endfunction()

# qss_import_libraries(<target>): both import libraries for a DLL built with
# MinGW, the Visual C++ one installed in lib/ beside the MinGW one.
function(qss_import_libraries target)
  if(MSVC OR NOT WIN32)
    return()  # Visual C++ makes its own import library with the right names
  endif()
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(column 3)
    set(machine i386:x86-64)
  else()
    set(column 2)
    set(machine i386)
  endif()
  set_target_properties(${target} PROPERTIES IMPORT_PREFIX lib IMPORT_SUFFIX .a)
  get_target_property(name ${target} OUTPUT_NAME)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/import")
  file(MAKE_DIRECTORY "${dir}")

  if(NOT CMAKE_DLLTOOL)
    message(FATAL_ERROR "no dlltool beside the MinGW compiler: cannot make the import library")
  endif()
  qss_import_library_def("${dir}/mingw.def" ${column} TRUE)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_DLLTOOL}" -d "${dir}/mingw.def" -l "$<TARGET_LINKER_FILE:${target}>"
    COMMENT "Import library for MinGW hosts: Itanium names bound to the DLL's exports"
    VERBATIM)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${dir}/mingw.def")

  find_program(QSS_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
  if(NOT QSS_LLVM_DLLTOOL)
    # A release archive without it would leave Visual C++ hosts nothing to
    # link, and nothing would say so: refuse, unless asked for one without.
    if(CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$" AND NOT QSS_WITHOUT_MSVC_IMPORT_LIBRARY)
      message(FATAL_ERROR "llvm-dlltool not found (Debian package llvm): a release package would "
        "lack the Visual C++ import library. Install llvm, or configure with "
        "-DQSS_WITHOUT_MSVC_IMPORT_LIBRARY=ON for a package without it.")
    endif()
    message(WARNING "llvm-dlltool not found (Debian package llvm): no Visual C++ import library")
    return()
  endif()
  qss_import_library_def("${dir}/msvc.def" ${column} FALSE)
  add_custom_command(OUTPUT "${dir}/${name}.lib"
    COMMAND "${QSS_LLVM_DLLTOOL}" -m ${machine} -d "${dir}/msvc.def" -l "${dir}/${name}.lib"
    DEPENDS "${dir}/msvc.def" VERBATIM)
  add_custom_target(${target}_import_library ALL DEPENDS "${dir}/${name}.lib")
  install(FILES "${dir}/${name}.lib" DESTINATION "${CMAKE_INSTALL_LIBDIR}")
endfunction()
