# Installs the Python client with pip, offline, from a copy of python/ (pip
# builds in the tree it is given), then runs the client's tests against the
# installed package.
file(REMOVE_RECURSE "${WORK}")
file(COPY "${SOURCE}/" DESTINATION "${WORK}/source" PATTERN "__pycache__" EXCLUDE)
execute_process(COMMAND "${PYTHON}" -m pip install --quiet --no-index --no-deps
    --disable-pip-version-check --target "${WORK}/site" "${WORK}/source"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pip install of the Python client failed")
endif()
set(ENV{PYTHONPATH} "${WORK}/site")
set(ENV{QSS_TEST_INSTALLED} 1)
execute_process(COMMAND "${PYTHON}" -m unittest discover -s "${WORK}/source/tests" -v
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the Python client's tests failed against the installed package")
endif()
