# The module's exports, one row each: the function; its decorated name for
# the Itanium C++ ABI (Linux), for 32-bit Visual C++ and for 64-bit Visual
# C++; and the signature a Visual C++ demangler must read back from the
# Windows names (INTPTR is int on 32-bit targets, __int64 on 64-bit ones).
# Windows hosts look functions up by the Visual C++ names, so the Windows
# builds export exactly those, whichever compiler made the DLL.
#
# After adding a row, `cmake -P cmake/UpdateHeader.cmake` writes the public
# header's export table (a test fails until it matches); the loader in
# tools/host, the C test hosts and the fault module's pass-through exports
# follow from that table and this one with no further edit.
set(QSS_EXPORTS
  "StartServer|_Z11StartServerv|?StartServer@@YAHXZ|?StartServer@@YA_JXZ|INTPTR __cdecl StartServer(void)"
  "GetBufferCount|_Z14GetBufferCountv|?GetBufferCount@@YAHXZ|?GetBufferCount@@YAHXZ|int __cdecl GetBufferCount(void)"
  "GetBufferSampleCount|_Z20GetBufferSampleCountv|?GetBufferSampleCount@@YAHXZ|?GetBufferSampleCount@@YAHXZ|int __cdecl GetBufferSampleCount(void)"
  "GetDroppedCount|_Z15GetDroppedCountv|?GetDroppedCount@@YAHXZ|?GetDroppedCount@@YAHXZ|int __cdecl GetDroppedCount(void)"
  "GetNextRecordSampleCount|_Z24GetNextRecordSampleCountv|?GetNextRecordSampleCount@@YAHXZ|?GetNextRecordSampleCount@@YAHXZ|int __cdecl GetNextRecordSampleCount(void)"
  "ReadStreamingData|_Z17ReadStreamingDataiPdS_PiS0_iS_S0_i|?ReadStreamingData@@YAHHPAN0PAH1H01H@Z|?ReadStreamingData@@YAHHPEAN0PEAH1H01H@Z|int __cdecl ReadStreamingData(int, double *, double *, int *, int *, int, double *, int *, int)"
  "ReadStreamingRecords|_Z20ReadStreamingRecordsiPiS_S_S_iPdS0_S_S_iS0_S_i|?ReadStreamingRecords@@YAHHPAH000HPAN100H10H@Z|?ReadStreamingRecords@@YAHHPEAH000HPEAN100H10H@Z|int __cdecl ReadStreamingRecords(int, int *, int *, int *, int *, int, double *, double *, int *, int *, int, double *, int *, int)"
  "WaitForBufferCount|_Z18WaitForBufferCountii|?WaitForBufferCount@@YAHHH@Z|?WaitForBufferCount@@YAHHH@Z|int __cdecl WaitForBufferCount(int, int)"
  "SetBufferLimit|_Z14SetBufferLimiti|?SetBufferLimit@@YAHH@Z|?SetBufferLimit@@YAHH@Z|int __cdecl SetBufferLimit(int)"
  "GetServerVersion|_Z16GetServerVersionv|?GetServerVersion@@YAHXZ|?GetServerVersion@@YAHXZ|int __cdecl GetServerVersion(void)"
)

# The exports every version of the module has had. Any other row was added
# later: an older module lacks it, so loaders look it up as optional.
set(QSS_FIRST_EXPORTS StartServer GetBufferCount GetBufferSampleCount GetDroppedCount
  ReadStreamingData)

# qss_export_row(<row>): splits a row of QSS_EXPORTS into the caller's
# export_fields (the list, for a column chosen at run time) and export_name,
# export_itanium, export_win32, export_win64 and export_signature.
macro(qss_export_row row)
  string(REPLACE "|" ";" export_fields "${row}")
  list(GET export_fields 0 export_name)
  list(GET export_fields 1 export_itanium)
  list(GET export_fields 2 export_win32)
  list(GET export_fields 3 export_win64)
  list(GET export_fields 4 export_signature)
endmacro()

# qss_export_names(<out-var> <column>): column 1 Itanium, 2 Win32, 3 Win64,
# 4 the demangled signature.
function(qss_export_names out column)
  set(names)
  foreach(row IN LISTS QSS_EXPORTS)
    qss_export_row("${row}")
    list(GET export_fields ${column} name)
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
      qss_export_row("${row}")
      list(GET export_fields ${column} visual)
      if(MSVC)
        # Visual C++ already decorates the functions with these names.
        string(APPEND text "  ${visual}\n")
      else()
        # MinGW decorates them the Itanium way: export under the Visual C++
        # name, bound to the function's own symbol.
        string(APPEND text "  ${visual}=${export_itanium}\n")
      endif()
    endforeach()
    file(GENERATE OUTPUT "${dir}/exports.def" CONTENT "${text}")
    target_sources(${target} PRIVATE "${dir}/exports.def")
  else()
    qss_export_names(names 1)
    list(JOIN names ";\n    " globals)
    # One file per target: test modules in one folder have theirs.
    set(map "${dir}/${target}.exports.map")
    file(GENERATE OUTPUT "${map}" CONTENT "{\n  global:\n    ${globals};\n  local: *;\n};\n")
    target_link_options(${target} PRIVATE "-Wl,--version-script=${map}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${map}")
  endif()
endfunction()

# qss_export_signature(<row> <return-var> <parameters-var>): the C types of a
# row's signature, such as "intptr_t" and "int, double*" ("void" for none).
function(qss_export_signature row return_var parameters_var)
  qss_export_row("${row}")
  if(NOT export_signature MATCHES "^(.+) __cdecl ${export_name}\\((.*)\\)$")
    message(FATAL_ERROR "cmake/Exports.cmake: cannot read the signature '${export_signature}'")
  endif()
  set(result "${CMAKE_MATCH_1}")
  set(parameters "${CMAKE_MATCH_2}")
  string(REPLACE "INTPTR" "intptr_t" result "${result}")
  string(REPLACE " *" "*" result "${result}")
  string(REPLACE " *" "*" parameters "${parameters}")
  set(${return_var} "${result}" PARENT_SCOPE)
  set(${parameters_var} "${parameters}" PARENT_SCOPE)
endfunction()

# qss_header_export_block(<out-var>): the public header's export table, for C
# hosts and loaders: a list to expand, a pointer type and the decorated name
# of every export. cmake/UpdateHeader.cmake writes it into the header, and a
# test fails when the two differ.
function(qss_header_export_block out)
  set(list "#define QSS_EXPORT_LIST(X)")
  set(types "")
  set(win64 "")
  set(win32 "")
  set(itanium "")
  foreach(row IN LISTS QSS_EXPORTS)
    qss_export_row("${row}")
    list(FIND QSS_FIRST_EXPORTS "${export_name}" first)
    set(always 1)
    if(first EQUAL -1)
      set(always 0)
    endif()
    string(APPEND list " \\\n    X(${export_name}, ${always})")
    qss_export_signature("${row}" result parameters)
    string(APPEND types "typedef ${result}(QSS_CALL* QSS_FN_${export_name})(${parameters});\n")
    string(APPEND win64 "#define QSS_NAME_${export_name} \"${export_win64}\"\n")
    string(APPEND win32 "#define QSS_NAME_${export_name} \"${export_win32}\"\n")
    string(APPEND itanium "#define QSS_NAME_${export_name} \"${export_itanium}\"\n")
  endforeach()
  set(${out} "/* clang-format off */
/* The export table, written from cmake/Exports.cmake by
   `cmake -P cmake/UpdateHeader.cmake`; a test fails when they differ. */

/* QSS_EXPORT_LIST(X) expands X(name, always) for every export. `always` is 1
   for the exports every version of the module has had, 0 for those added
   since, which an older module does not have. */
${list}

/* Each export's pointer type, for the address that dlsym or GetProcAddress
   returns. */
${types}
/* Each export's name in the module for the platform being compiled, for
   dlsym or GetProcAddress: the Visual C++ decoration on Windows (whichever
   compiler built the DLL), the Itanium C++ one elsewhere. */
#if defined(_WIN64)
${win64}#elif defined(_WIN32)
${win32}#else
${itanium}#endif
/* End of the export table. */
/* clang-format on */
" PARENT_SCOPE)
endfunction()

# qss_write_forwarders(<file> <export>...): a C++ source defining every
# export not named, each passing its arguments to the same function of the
# module that realFunction(decoratedName) finds; for a module that wraps the
# real one and changes only the named exports. A row added to the table is
# forwarded with no other change.
function(qss_write_forwarders file)
  set(text "// Written from cmake/Exports.cmake by qss_write_forwarders.
#include <quorlan/streaming_server.h>

#include <cstdint>

void* realFunction(const char* decoratedName);

#if defined(_WIN64)
#define QSS_PICK(itanium, win32, win64) win64
#elif defined(_WIN32)
#define QSS_PICK(itanium, win32, win64) win32
#else
#define QSS_PICK(itanium, win32, win64) itanium
#endif
")
  foreach(row IN LISTS QSS_EXPORTS)
    qss_export_row("${row}")
    list(FIND ARGN "${export_name}" kept)
    if(NOT kept EQUAL -1)
      continue()
    endif()
    qss_export_signature("${row}" result parameters)
    set(declared "")
    set(passed "")
    if(NOT parameters STREQUAL "void")
      string(REPLACE ", " ";" types "${parameters}")
      set(index 0)
      foreach(type IN LISTS types)
        list(APPEND declared "${type} a${index}")
        list(APPEND passed "a${index}")
        math(EXPR index "${index} + 1")
      endforeach()
    endif()
    list(JOIN declared ", " declared)
    list(JOIN passed ", " passed)
    set(return "return ")
    if(result STREQUAL "void")
      set(return "")
    endif()
    string(APPEND text "
QSS_EXPORT ${result} QSS_CALL ${export_name}(${declared}) {
    using Function = ${result}(QSS_CALL*)(${parameters});
    static const auto real = reinterpret_cast<Function>(reinterpret_cast<std::intptr_t>(
        realFunction(QSS_PICK(\"${export_itanium}\", \"${export_win32}\", \"${export_win64}\"))));
    ${return}real(${passed});
}
")
  endforeach()
  file(GENERATE OUTPUT "${file}" CONTENT "${text}")
endfunction()
