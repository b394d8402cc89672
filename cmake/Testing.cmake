include(GoogleTest)

# morvel_add_tests(<dir> <prefix> <libraries...>): one test program <prefix>_<name> per
# <dir>/<name>_test.cpp, linked with the given libraries and GoogleTest, its cases registered with CTest.
# Test sources may include the shared helpers in core/tests/support/.
function(morvel_add_tests dir prefix)
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    set(target ${prefix}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARGN} GTest::gmock GTest::gtest_main morvel_warnings)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/core/tests)
    target_compile_definitions(${target} PRIVATE
      MORVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" MORVEL_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
  endforeach()
endfunction()
