# Runs one Node.js test file of the server, or reports it skipped when the
# server's npm packages are missing (scripts/install-deps installs them).
if(NOT EXISTS ${SERVER_DIR}/node_modules/fastify)
  message("server packages not installed: run scripts/install-deps (npm ci in server/)")
  return()
endif()
execute_process(COMMAND ${NODE} --test ${TEST} WORKING_DIRECTORY ${SERVER_DIR} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST} failed (${result})")
endif()
