# The web client (web/): built by the CMake build and embedded into the server.
#
# morvel_web_client(<out-var>): sets <out-var> to the stamp file that the client build touches once
# web/build holds a complete client, or to "" when the client is not built here. With Node 20.19+
# and web/node_modules (scripts/deps runs `npm ci`), the build runs `npm ci` again only when the lock
# file changed, then `npm run build` whenever a source of the client changed. Without Node, or
# without web/node_modules, a dev build warns and the server serves its built-in page; a build with
# MORVEL_WEB_REQUIRED (the release preset) stops here instead. -DMORVEL_WEB=OFF leaves the client out.
option(MORVEL_WEB "Build the web client and embed it into the server" ON)
option(MORVEL_WEB_REQUIRED "Stop at configure when the web client cannot be built" OFF)

set(MORVEL_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
set(MORVEL_WEB_MIN_NODE 20.19)

function(morvel_web_unavailable out reason)
  if(MORVEL_WEB_REQUIRED)
    message(FATAL_ERROR "The web client can't be built: ${reason}\n"
                        "Install Node.js ${MORVEL_WEB_MIN_NODE} or newer with npm, then run scripts/deps "
                        "(it runs `npm ci` in web/), or configure with -DMORVEL_WEB=OFF to build the server "
                        "without its web client.")
  endif()
  message(WARNING "Web client not built (${reason}): the server serves its built-in page. "
                  "Run scripts/deps to build the real client.")
  set(${out} "" PARENT_SCOPE)
endfunction()

function(morvel_web_client out)
  set(MORVEL_WEB_ENABLED OFF PARENT_SCOPE)
  set(${out} "" PARENT_SCOPE)
  if(NOT MORVEL_WEB)
    return()
  endif()
  find_program(MORVEL_NODE node)
  find_program(MORVEL_NPM npm)
  if(NOT MORVEL_NODE OR NOT MORVEL_NPM)
    morvel_web_unavailable(${out} "node or npm is not installed")
    return()
  endif()
  execute_process(COMMAND ${MORVEL_NODE} --version OUTPUT_VARIABLE node_out ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT node_out MATCHES "^v([0-9]+\\.[0-9]+\\.[0-9]+)$")
    morvel_web_unavailable(${out} "${MORVEL_NODE} is not Node.js")
    return()
  endif()
  set(node_version ${CMAKE_MATCH_1})
  if(node_version VERSION_LESS MORVEL_WEB_MIN_NODE)
    morvel_web_unavailable(${out} "Node.js ${node_version} is older than ${MORVEL_WEB_MIN_NODE}")
    return()
  endif()
  if(NOT EXISTS ${MORVEL_WEB_DIR}/node_modules AND NOT MORVEL_WEB_REQUIRED)
    morvel_web_unavailable(${out} "web/node_modules is missing")
    return()
  endif()

  set(stamps ${CMAKE_BINARY_DIR}/web)
  add_custom_command(
    OUTPUT ${stamps}/npm-ci.stamp
    COMMAND ${CMAKE_COMMAND} -DWEB=${MORVEL_WEB_DIR} -DNPM=${MORVEL_NPM} -P ${PROJECT_SOURCE_DIR}/cmake/web_ci.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamps}/npm-ci.stamp
    DEPENDS ${MORVEL_WEB_DIR}/package-lock.json ${MORVEL_WEB_DIR}/package.json ${PROJECT_SOURCE_DIR}/cmake/web_ci.cmake
    COMMENT "Installing the web client's packages when the lock file changed"
    VERBATIM)

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${MORVEL_WEB_DIR}/src/* ${MORVEL_WEB_DIR}/static/*)
  set(config svelte.config.js vite.config.ts tsconfig.json scripts/after-build.js scripts/entry.js scripts/compress.js package.json)
  list(TRANSFORM config PREPEND ${MORVEL_WEB_DIR}/)
  # `npm run build` replaces web/build; the stamp moves only after the whole build succeeded, and
  # the embedding step depends on the stamp, so it never reads a stale or half-written client.
  add_custom_command(
    OUTPUT ${stamps}/client.stamp
    COMMAND ${MORVEL_NPM} run --silent build
    COMMAND ${CMAKE_COMMAND} -E touch ${stamps}/client.stamp
    DEPENDS ${stamps}/npm-ci.stamp ${sources} ${config}
    WORKING_DIRECTORY ${MORVEL_WEB_DIR}
    COMMENT "Building the web client"
    VERBATIM)
  set(${out} ${stamps}/client.stamp PARENT_SCOPE)
  set(MORVEL_WEB_ENABLED ON PARENT_SCOPE)
endfunction()

# morvel_web_tests(<server target>): svelte-check, Vitest, the shell's size budget and the browser
# tests against the real server, as CTest tests.
function(morvel_web_tests server)
  set(env "MORVEL_BIN=$<TARGET_FILE:${server}>;MORVEL_E2E_OUT=${CMAKE_BINARY_DIR}/web-e2e")
  add_test(NAME web_check COMMAND ${MORVEL_NPM} run --silent check WORKING_DIRECTORY ${MORVEL_WEB_DIR})
  add_test(NAME web_unit COMMAND ${MORVEL_NPM} run --silent test WORKING_DIRECTORY ${MORVEL_WEB_DIR})
  add_test(NAME web_shell_size COMMAND ${MORVEL_NODE} scripts/shell-size.js WORKING_DIRECTORY ${MORVEL_WEB_DIR})
  add_test(NAME web_e2e COMMAND ${MORVEL_NPM} run --silent e2e WORKING_DIRECTORY ${MORVEL_WEB_DIR})
  # Costly: started early, so it overlaps with the C++ tests. Its cap is longer than the others': all
  # the browser tests share it, and a two-core machine busy with the C++ tests took past 900 s. It
  # counts as two of CTest's places: three browsers with their servers keep about that many busy.
  set_tests_properties(web_e2e PROPERTIES ENVIRONMENT "${env}" TIMEOUT 1800 COST 1000 PROCESSORS 2)
  # svelte-kit sync rewrites web/.svelte-kit, which the other web steps read.
  set_tests_properties(web_check PROPERTIES RESOURCE_LOCK web_sveltekit)
  set_tests_properties(web_unit PROPERTIES RESOURCE_LOCK web_sveltekit)
endfunction()
