# Builds the page in UI_DIR with NPM (cmake -P): installs its locked
# dependencies first when they are missing, then touches STAMP.
foreach(variable NPM UI_DIR STAMP)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "build_page.cmake: ${variable} is not set")
  endif()
endforeach()

if(NOT EXISTS ${UI_DIR}/node_modules)
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE installed)
  if(NOT installed EQUAL 0)
    message(FATAL_ERROR "npm ci in ${UI_DIR} failed (${installed})")
  endif()
endif()

execute_process(COMMAND ${NPM} run --silent build WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE built)
if(NOT built EQUAL 0 OR NOT EXISTS ${UI_DIR}/dist/index.html)
  message(FATAL_ERROR "the page build in ${UI_DIR} failed (${built})")
endif()
file(TOUCH ${STAMP})
