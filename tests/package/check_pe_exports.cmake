# Fails unless the DLL's export table holds exactly the Visual C++ names of
# the export table, each of which llvm-undname, as an independent oracle,
# reads back as the intended __cdecl signature; and unless the DLL imports
# nothing but DLLs that every Windows has.
include(${EXPECTED})
if(BITS EQUAL 64)
  set(column 3)
  set(intptr "__int64")
else()
  set(column 2)
  set(intptr "int")
endif()
qss_export_names(expected ${column})
qss_export_names(signatures 4)

execute_process(COMMAND ${OBJDUMP} -p ${MODULE} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "objdump failed on ${MODULE}")
endif()

# The names are the rows of the name pointer table, up to its blank line:
# "	[   0] ?GetBufferCount@@YAHXZ".
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${MODULE} has no export name table")
endif()
string(SUBSTRING "${dump}" ${start} -1 table)
string(FIND "${table}" "\n\n" end)
string(SUBSTRING "${table}" 0 ${end} table)
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" rows "${table}")
set(exported)
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${row}")
  list(APPEND exported "${name}")
endforeach()
set(sorted_expected ${expected})
list(SORT exported)
list(SORT sorted_expected)
if(NOT exported STREQUAL sorted_expected)
  message(FATAL_ERROR "DLL exports\n  ${exported}\nexpected\n  ${sorted_expected}")
endif()

foreach(name signature IN ZIP_LISTS expected signatures)
  string(REPLACE "INTPTR" "${intptr}" signature "${signature}")
  execute_process(COMMAND ${UNDNAME} "${name}" OUTPUT_VARIABLE out RESULT_VARIABLE failed)
  # It echoes the name on one line and prints the signature on the next.
  string(REGEX MATCH "\n([^\n]+)" line "${out}")
  string(STRIP "${CMAKE_MATCH_1}" demangled)
  if(failed OR NOT demangled STREQUAL signature)
    message(FATAL_ERROR "${name} demangles as '${demangled}', expected '${signature}'")
  endif()
  message(STATUS "${name}  ->  ${demangled}")
endforeach()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
set(system KERNEL32.dll msvcrt.dll ntdll.dll USER32.dll ADVAPI32.dll)
foreach(entry IN LISTS imports)
  string(REPLACE "DLL Name: " "" dll "${entry}")
  string(STRIP "${dll}" dll)
  list(FIND system "${dll}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "DLL imports ${dll}, which not every Windows has")
  endif()
  message(STATUS "imports ${dll}")
endforeach()

# And from KERNEL32 only functions Windows Vista has: the oldest Windows the
# documentation promises. The newest of them are GetTickCount64 and
# CreateWaitableTimerExW; a function not listed here fails the check until
# someone has made sure Vista has it.
set(vista_kernel32
  CloseHandle CreateEventW CreateWaitableTimerExW DeleteCriticalSection EnterCriticalSection
  FreeLibrary GetCurrentThreadId GetLastError GetModuleHandleA GetModuleHandleW
  GetProcAddress GetTickCount64 InitializeCriticalSection LeaveCriticalSection
  LoadLibraryA LoadLibraryW QueryPerformanceCounter QueryPerformanceFrequency SetEvent
  SetUnhandledExceptionFilter SetWaitableTimer Sleep SwitchToThread TlsGetValue
  VirtualAlloc VirtualFree VirtualProtect VirtualQuery WaitForSingleObject)
string(FIND "${dump}" "DLL Name: KERNEL32.dll" start)
if(NOT start EQUAL -1)
  string(SUBSTRING "${dump}" ${start} -1 kernel32)
  string(FIND "${kernel32}" "\n\n" end)
  string(SUBSTRING "${kernel32}" 0 ${end} kernel32)
  string(REGEX MATCHALL "\n\t[0-9a-f]+\t +[0-9]+ +[A-Za-z0-9_]+" rows "${kernel32}")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE ".* ([A-Za-z0-9_]+)$" "\\1" function "${row}")
    list(FIND vista_kernel32 "${function}" found)
    if(found EQUAL -1)
      message(FATAL_ERROR "DLL imports ${function} from KERNEL32.dll, which is not known to be in "
        "Windows Vista: check that it is, then add it to the list in ${CMAKE_CURRENT_LIST_FILE}")
    endif()
  endforeach()
  list(LENGTH rows count)
  if(count EQUAL 0)
    message(FATAL_ERROR "found no KERNEL32.dll functions in the import table")
  endif()
  message(STATUS "imports ${count} functions from KERNEL32.dll, all in Windows Vista")
endif()
