# Included by CTest (see morvel_test_suites in Testing.cmake): lists the test cases of PROGRAM and
# writes OUTPUT, which registers one CTest test per test suite, named "<suite>.*" and running the
# program with --gtest_filter=<suite>.*. The suite's cases then share one process: a sanitized
# program's start and exit (loading, registering its globals, the leak check) cost a second or more,
# more than most cases. Suites stay apart, so a suite that leaves something behind can't touch another
# one, and a failure names its suite here and its case in the output.
#
# PROGRAM, OUTPUT, WORKING_DIR, TIMEOUT (for the listing), ENVIRONMENT and ENVIRONMENT_MODIFICATION
# (one entry each, as the tests' properties take them) are set by the caller.
function(morvel_write_suites)
  # Suites that time a child process's shutdown or a debounced write to the second: run alone, so
  # a machine busy with the other tests can't push them past their limits.
  set(serial_suites NetServe Writer RekordboxServeShutdown MediaStreamShutdown)
  # The longest suites, with their seconds on two busy cores: CTest starts the costliest tests first
  # (the browser tests have their own cost), but a fresh build tree has no times of its own, and a long
  # suite that started late would run on alone at the end.
  set(long_suites ServeOwedWork=230 CurationApi=200 MediaArt=120 RekordboxServe=80 MediaStream=105
                  PeaksTest=55 TaxonomyRetag=50 SettingsJson=40 KeepKilled=35 ApiServe=35)
  execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
                  WORKING_DIRECTORY "${WORKING_DIR}"
                  TIMEOUT ${TIMEOUT}
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${PROGRAM} failed (${status}):\n${listing}\n${errors}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(content "")
  set(count 0)
  foreach(line IN LISTS lines)
    # A suite's line starts in the first column ("Suite." or "Prefix/Suite.  # TypeParam = int");
    # its cases follow, indented.
    if(line MATCHES "^([A-Za-z0-9_/]+)\\.")
      set(suite "${CMAKE_MATCH_1}")
      # (list(FIND), not IN_LIST: CTest reads this file without the project's policies.)
      list(FIND seen "${suite}" at)
      if(at GREATER -1)
        continue()
      endif()
      list(APPEND seen "${suite}")
      string(APPEND content
        "add_test([==[${suite}.*]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([==[${suite}.*]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
        " ENVIRONMENT [==[${ENVIRONMENT}]==]"
        " ENVIRONMENT_MODIFICATION [==[${ENVIRONMENT_MODIFICATION}]==])\n")
      foreach(entry IN LISTS long_suites)
        if(entry MATCHES "^${suite}=([0-9]+)$")
          string(APPEND content "set_tests_properties([==[${suite}.*]==] PROPERTIES COST ${CMAKE_MATCH_1})\n")
        endif()
      endforeach()
      list(FIND serial_suites "${suite}" serial)
      if(serial GREATER -1)
        string(APPEND content "set_tests_properties([==[${suite}.*]==] PROPERTIES RUN_SERIAL TRUE)\n")
      endif()
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  if(count EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} lists no tests:\n${listing}")
  endif()
  file(WRITE "${OUTPUT}" "${content}")
endfunction()
