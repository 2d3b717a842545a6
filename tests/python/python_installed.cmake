# Installs the Python client with pip, offline, from a copy of python/ (pip
# builds in the tree it is given), then runs the client's tests against the
# installed package. MODE "target" installs into a folder on PYTHONPATH;
# "venv" follows docs/guide.md: a virtual environment that sees the system's
# packages (numpy), which a Python managed by the system (Debian 12) needs.
file(REMOVE_RECURSE "${WORK}")
file(COPY "${SOURCE}/" DESTINATION "${WORK}/source" PATTERN "__pycache__" EXCLUDE)
if(MODE STREQUAL "venv")
  execute_process(COMMAND "${PYTHON}" -m venv --system-site-packages "${WORK}/venv"
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(STATUS "skipped: no venv (Debian: python3-venv): ${err}")
    return()
  endif()
  set(python "${WORK}/venv/bin/python")
  set(into)
else()
  set(python "${PYTHON}")
  set(into --target "${WORK}/site")
  set(ENV{PYTHONPATH} "${WORK}/site")
endif()
execute_process(COMMAND "${python}" -m pip install --quiet --no-index --no-deps
    --disable-pip-version-check ${into} "${WORK}/source"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pip install of the Python client failed")
endif()
set(ENV{QSS_TEST_INSTALLED} 1)
execute_process(COMMAND "${python}" -m unittest discover -s "${WORK}/source/tests" -v
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the Python client's tests failed against the installed package")
endif()
