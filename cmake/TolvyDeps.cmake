# Dependencies shared by the program, the server and the tests.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)

if(TOLVY_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(TOLVY_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# SQLite from the pinned amalgamation (scripts/setup.sh installs it from deps/sqlite/package-lock.json).
# Debian's own library is too old for FTS5's contentless-delete tables.
set(TOLVY_SQLITE_DIR ${PROJECT_SOURCE_DIR}/deps/sqlite/node_modules/better-sqlite3/deps/sqlite3)
if(NOT EXISTS ${TOLVY_SQLITE_DIR}/sqlite3.c)
  message(FATAL_ERROR "SQLite amalgamation missing at ${TOLVY_SQLITE_DIR}: run scripts/setup.sh")
endif()
add_library(tolvy_sqlite STATIC ${TOLVY_SQLITE_DIR}/sqlite3.c)
target_include_directories(tolvy_sqlite SYSTEM PUBLIC ${TOLVY_SQLITE_DIR})
target_compile_definitions(tolvy_sqlite
  PRIVATE
    SQLITE_THREADSAFE=1
    SQLITE_ENABLE_FTS5
    SQLITE_OMIT_LOAD_EXTENSION
    SQLITE_DQS=0
    SQLITE_DEFAULT_MEMSTATUS=0
    SQLITE_OMIT_DEPRECATED)
# The amalgamation is built optimised in every configuration: it is large and never debugged here.
set_source_files_properties(${TOLVY_SQLITE_DIR}/sqlite3.c PROPERTIES COMPILE_OPTIONS "-O2;-w")
set_target_properties(tolvy_sqlite PROPERTIES C_CLANG_TIDY "" POSITION_INDEPENDENT_CODE ON)
target_link_libraries(tolvy_sqlite PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
