# tolvy_library(name [SOURCES ...] [HEADERS ...] [EXCLUDE ...] [NO_HEADERS] [DEPS ...]
#               [PRIVATE_DEPS ...])
#   one library target per folder; without SOURCES, a library of headers alone.
#   HEADERS are patterns, relative to the folder, of the headers the library publishes (default:
#   *.h and internal/*.h); EXCLUDE drops patterns of headers another library of the folder
#   publishes; NO_HEADERS publishes none (the library's headers are another's). DEPS are the
#   libraries whose headers the published headers include (their users get them too),
#   PRIVATE_DEPS those only the sources include.
# tolvy_test(name SOURCES ... [DEPS ...] [UI])  a GoogleTest program beside the code it tests;
#   UI marks tests that need a display or a daemon: they get the "ui" label and a longer timeout.
#
# Every library has an include folder of its own in the build tree, with links to the headers it
# publishes under their paths below src/ (build/include/tolvy_store/store/memory_store.h ->
# src/store/memory_store.h), or below the project's folder for those outside src/
# (build/include/tolvy_server_core/server/core/accounts.h -> server/core/accounts.h). A target
# reaches a header only through the libraries it names, so an include that crosses the layers
# without the dependency fails the build.

set(TOLVY_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

function(tolvy_publish_headers name scope)
  cmake_parse_arguments(ARG "NO_HEADERS" "" "HEADERS;EXCLUDE" ${ARGN})
  if(ARG_NO_HEADERS)
    set(ARG_HEADERS)
  elseif(NOT ARG_HEADERS)
    set(ARG_HEADERS *.h internal/*.h)
  endif()
  list(TRANSFORM ARG_HEADERS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  set(headers)
  if(ARG_HEADERS)
    file(GLOB headers CONFIGURE_DEPENDS ${ARG_HEADERS})
  endif()
  if(ARG_EXCLUDE)
    list(TRANSFORM ARG_EXCLUDE PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    file(GLOB excluded CONFIGURE_DEPENDS ${ARG_EXCLUDE})
    if(excluded)
      list(REMOVE_ITEM headers ${excluded})
    endif()
  endif()
  # Made afresh at every configure, so a moved or removed header leaves no link behind.
  set(root ${PROJECT_BINARY_DIR}/include/${name})
  file(REMOVE_RECURSE ${root})
  foreach(header IN LISTS headers)
    get_filename_component(header ${header} ABSOLUTE)
    file(RELATIVE_PATH below_src ${PROJECT_SOURCE_DIR}/src ${header})
    if(below_src MATCHES "^\\.\\./")
      # Outside src/ (the product server): under its path below the project's folder.
      file(RELATIVE_PATH below_src ${PROJECT_SOURCE_DIR} ${header})
    endif()
    get_filename_component(folder ${root}/${below_src} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(CREATE_LINK ${header} ${root}/${below_src} SYMBOLIC)
  endforeach()
  file(MAKE_DIRECTORY ${root})
  target_include_directories(${name} ${scope} ${root})
endfunction()

function(tolvy_library name)
  cmake_parse_arguments(ARG "NO_HEADERS" "" "SOURCES;HEADERS;EXCLUDE;DEPS;PRIVATE_DEPS" ${ARGN})
  set(publish HEADERS ${ARG_HEADERS} EXCLUDE ${ARG_EXCLUDE})
  if(ARG_NO_HEADERS)
    list(APPEND publish NO_HEADERS)
  endif()
  if(NOT ARG_SOURCES)
    add_library(${name} INTERFACE)
    tolvy_publish_headers(${name} INTERFACE ${publish})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  tolvy_publish_headers(${name} PUBLIC ${publish})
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
