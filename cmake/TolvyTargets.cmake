# tolvy_library(name SOURCES ... [DEPS ...])  one library target per folder.
# tolvy_test(name SOURCES ... [DEPS ...] [UI])  a GoogleTest program beside the code it tests;
#   UI marks tests that need a display or a daemon: they get the "ui" label and a longer timeout.

set(TOLVY_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

function(tolvy_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${TOLVY_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

function(tolvy_test name)
  if(NOT TOLVY_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "UI" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TOLVY_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(ARG_UI)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ui TIMEOUT 300)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120)
  endif()
endfunction()
