# stream-demo's and the .NET client's tests run against the faults of
# cmake/Faults.cmake: the fault module must switch on each of them, and
# refuse a name it does not know rather than run as "no fault". Loading it
# in host-example chooses the fault: an unknown one aborts there.
if(NOT FAULTS)
  message(FATAL_ERROR "no faults given: the tests would run against none")
endif()
foreach(fault none ${FAULTS} no-such-fault)
  set(ENV{QSS_FAULT} ${fault})
  execute_process(COMMAND ${HOST} ${MODULE} RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET
    TIMEOUT 60)
  if(fault STREQUAL "no-such-fault")
    if(result MATCHES "^[0-9]+$")
      message(FATAL_ERROR "the fault module ran with QSS_FAULT=${fault} (exit ${result}) instead of aborting")
    endif()
  elseif(NOT result MATCHES "^[0-9]+$")
    message(FATAL_ERROR "the fault module does not know '${fault}', which the tests run against: ${result}")
  endif()
endforeach()
