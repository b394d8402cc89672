# Test programs by module group. Each entry names a folder's prefix, a group and the first words of
# the test file names it takes ("db" takes db_*_test.cpp and db_test.cpp). A file that no entry of its
# folder takes joins the folder's own program, <prefix>_tests, so a new *_test.cpp needs no CMake edit.
# Few programs link far faster than one per file. CTest runs each test suite of a program as one test
# (morvel_test_suites below).
set(MORVEL_TEST_GROUPS
  "core library db scanner tags tagwrite covers peaks watch"
  "core curation curation releases release batch transfer trash"
  "core rekordbox rekordbox"
  "server http http async assets auth events"
  "server media media"
  "server cli cli init scan settings check serve"
  "server rekordbox rekordbox"
  "server net net")

function(morvel_unity_tests target)
  if(MORVEL_UNITY_TESTS)
    morvel_unity(${target})
  endif()
endfunction()

# morvel_add_tests(<dir> <prefix> <libraries...>): the test programs of <dir>/*_test.cpp, linked with
# the given libraries, GoogleTest and the folder's helpers (<dir>/support/*.cpp, when there are any),
# each test case registered with CTest. Test sources may include the shared helpers in core/tests/support/.
function(morvel_add_tests dir prefix)
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  file(GLOB support_sources CONFIGURE_DEPENDS ${dir}/support/*.cpp)
  set(libraries ${ARGN} GTest::gmock)
  # Programs that link the server (or anything else built on Asio) precompile Asio; those that link
  # TagLib precompile its headers.
  set(pch GTEST)
  if(ARGN MATCHES "morvel_server|Boost::")
    list(APPEND pch ASIO)
  endif()
  if(ARGN MATCHES "TAGLIB")
    list(APPEND pch TAGLIB)
  endif()

  if(support_sources)
    add_library(${prefix}_test_support STATIC ${support_sources})
    morvel_unity_tests(${prefix}_test_support)
    target_link_libraries(${prefix}_test_support PUBLIC ${libraries} PRIVATE morvel_warnings)
    target_include_directories(${prefix}_test_support PUBLIC ${dir} ${PROJECT_SOURCE_DIR}/core/tests)
    morvel_precompile(${prefix}_test_support ${pch})
    list(APPEND libraries ${prefix}_test_support)
  endif()

  # Sort the files into their groups; what no group takes stays in the folder's own program.
  set(groups "")
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    set(group tests)
    foreach(entry IN LISTS MORVEL_TEST_GROUPS)
      string(REPLACE " " ";" words "${entry}")
      list(POP_FRONT words entry_prefix entry_group)
      if(NOT entry_prefix STREQUAL prefix)
        continue()
      endif()
      foreach(word IN LISTS words)
        if(name MATCHES "^${word}_")
          set(group ${entry_group}_tests)
          break()
        endif()
      endforeach()
      if(NOT group STREQUAL "tests")
        break()
      endif()
    endforeach()
    list(APPEND groups ${group})
    list(APPEND sources_${group} ${src})
  endforeach()
  list(REMOVE_DUPLICATES groups)

  foreach(group IN LISTS groups)
    set(target ${prefix}_${group})
    add_executable(${target} ${sources_${group}})
    morvel_unity_tests(${target})
    target_link_libraries(${target} PRIVATE ${libraries} GTest::gtest_main morvel_warnings)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/core/tests)
    target_compile_definitions(${target} PRIVATE
      MORVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" MORVEL_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    # Test programs with the same precompiled headers and the same libraries share one: it is the
    # largest file of a build (about 250 MB in the dev build) and takes longer than most sources.
    # Programs that link other libraries compile with other definitions (the server's programs get
    # the core's TOML_SHARED_LIB, the helper's don't), for which a shared header would be invalid.
    string(MAKE_C_IDENTIFIER "MORVEL_TEST_PCH_${pch}_${ARGN}" pch_owner)
    get_property(owner GLOBAL PROPERTY ${pch_owner})
    if(MORVEL_PCH AND owner)
      target_precompile_headers(${target} REUSE_FROM ${owner})
      if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
        target_compile_options(${target} PRIVATE -Winvalid-pch)
      endif()
    else()
      morvel_precompile(${target} ${pch})
      set_property(GLOBAL PROPERTY ${pch_owner} ${target})
    endif()
    morvel_test_suites(${target})
  endforeach()
endfunction()

# morvel_test_suites(<target>): registers one CTest test per GoogleTest suite of the program, "<suite>.*",
# listed when CTest starts (again whenever the program is newer than its list). One variable per
# property: a list here ("A=1;B=2") would be split into separate arguments.
function(morvel_test_suites target)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  set(program $<TARGET_FILE:${target}>)
  string(CONCAT content
    "if(EXISTS [==[${program}]==])\n"
    "  if(NOT EXISTS [==[${list_file}]==] OR [==[${program}]==] IS_NEWER_THAN [==[${list_file}]==]\n"
    "     OR \"\${CMAKE_CURRENT_LIST_FILE}\" IS_NEWER_THAN [==[${list_file}]==]\n"
    "     OR [==[${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake]==] IS_NEWER_THAN [==[${list_file}]==])\n"
    "    set(PROGRAM [==[${program}]==])\n"
    "    set(OUTPUT [==[${list_file}]==])\n"
    "    set(WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "    set(TIMEOUT 60)\n"
    "    set(ENVIRONMENT [==[ASAN_OPTIONS=detect_leaks=1]==])\n"
    "    set(ENVIRONMENT_MODIFICATION [==[UBSAN_OPTIONS=set:print_stacktrace=1:halt_on_error=1]==])\n"
    "    include([==[${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake]==])\n"
    "    morvel_write_suites()\n"
    "  endif()\n"
    "  include([==[${list_file}]==])\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT ${include_file} CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
