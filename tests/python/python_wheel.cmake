# The wheel with the module, as a user installs it: the build backend makes
# it from the built module (the command the python-wheel target runs; the
# module is not rebuilt under the other tests), pip installs it offline into
# a fresh virtual environment of Debian's interpreter (that sees the
# system's numpy), and a host there calls Server() with no path and no
# QSS_MODULE from a folder that holds no module. pip uninstall must then take
# the module away too.
#
# -DMODULE= -DBACKEND= (wheel_backend.py) -DPYTHON= -DWORK=
# -DHOST= (python_wheel_host.py) -DVERSION= (GetServerVersion's number)
function(step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err
    WORKING_DIRECTORY "${WORK}")
  if(failed)
    message(FATAL_ERROR "${what} failed:\n${out}\n${err}")
  endif()
  set(output "${out}${err}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
step("building the wheel" "${PYTHON}" "${BACKEND}" --module "${MODULE}" --out "${WORK}/dist")
string(STRIP "${output}" wheel)
execute_process(COMMAND "${PYTHON}" -m venv --system-site-packages "${WORK}/venv"
  RESULT_VARIABLE result ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(STATUS "skipped: no venv (Debian: python3-venv): ${err}")
  return()
endif()
set(python "${WORK}/venv/bin/python")
step("pip install of the wheel" "${python}" -m pip install --no-index --no-deps
  --disable-pip-version-check "${wheel}")

unset(ENV{QSS_MODULE})
unset(ENV{LD_LIBRARY_PATH})
unset(ENV{PYTHONPATH})
set(ENV{PYTHONDONTWRITEBYTECODE} 1)
step("the host with no path" "${python}" "${HOST}")
message(STATUS "${output}")
if(NOT output MATCHES "wheel: ok, 6 records; module ([^;]+); version ${VERSION}\n")
  message(FATAL_ERROR "the host did not read from the wheel's module of version ${VERSION}:\n${output}")
endif()
set(module "${CMAKE_MATCH_1}")
string(FIND "${module}" "${WORK}/venv/" at)
if(NOT at EQUAL 0 OR NOT EXISTS "${module}")
  message(FATAL_ERROR "the module loaded, ${module}, is not the one installed in the venv")
endif()

step("pip uninstall" "${python}" -m pip uninstall --yes --disable-pip-version-check
  quorlan-streaming-server)
if(EXISTS "${module}")
  message(FATAL_ERROR "pip uninstall left the module behind: ${module}")
endif()
