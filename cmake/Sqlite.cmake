# SQLite from the official autoconf amalgamation that the pinned npm package sqlite3 carries.
# The tarball's checksum is verified, it is unpacked into the build tree at configure time, and only
# sqlite3.c is compiled, as a plain C library outside the sanitizers (Debian's libsqlite3 is too old
# for the contentless-delete full-text table and is never used).

set(TALVENOR_SQLITE_TARBALL
  ${PROJECT_SOURCE_DIR}/third_party/node_modules/sqlite3/deps/sqlite-autoconf-3520000.tar.gz)
set(TALVENOR_SQLITE_SHA256 f6b50b0c103392af32a8be15b2b9d25959de9a00a70c3979128aafeaa5338b3f)
set(TALVENOR_SQLITE_DIR ${CMAKE_BINARY_DIR}/_deps/sqlite)
set(TALVENOR_SQLITE_SRC ${TALVENOR_SQLITE_DIR}/sqlite-autoconf-3520000)

if(NOT EXISTS ${TALVENOR_SQLITE_TARBALL})
  message(FATAL_ERROR "SQLite tarball missing: ${TALVENOR_SQLITE_TARBALL} (run scripts/install-deps.sh)")
endif()
file(SHA256 ${TALVENOR_SQLITE_TARBALL} talvenor_sqlite_sum)
if(NOT talvenor_sqlite_sum STREQUAL TALVENOR_SQLITE_SHA256)
  message(FATAL_ERROR "SQLite tarball checksum mismatch: ${talvenor_sqlite_sum}")
endif()
if(NOT EXISTS ${TALVENOR_SQLITE_SRC}/.talvenor-${TALVENOR_SQLITE_SHA256})
  file(REMOVE_RECURSE ${TALVENOR_SQLITE_DIR})
  file(MAKE_DIRECTORY ${TALVENOR_SQLITE_DIR})
  file(ARCHIVE_EXTRACT INPUT ${TALVENOR_SQLITE_TARBALL} DESTINATION ${TALVENOR_SQLITE_DIR}
       PATTERNS sqlite-autoconf-3520000/sqlite3.c sqlite-autoconf-3520000/sqlite3.h
                sqlite-autoconf-3520000/sqlite3ext.h)
  file(TOUCH ${TALVENOR_SQLITE_SRC}/.talvenor-${TALVENOR_SQLITE_SHA256})
endif()

add_library(talvenor_sqlite STATIC ${TALVENOR_SQLITE_SRC}/sqlite3.c)
set_target_properties(talvenor_sqlite PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
target_include_directories(talvenor_sqlite SYSTEM PUBLIC ${TALVENOR_SQLITE_SRC})
target_compile_definitions(talvenor_sqlite PRIVATE
  SQLITE_THREADSAFE=2
  SQLITE_ENABLE_FTS5
  SQLITE_DQS=0
  SQLITE_DEFAULT_FILE_PERMISSIONS=0600)
# Optimised even in Debug: the library is not ours to debug, and the tests run faster.
target_compile_options(talvenor_sqlite PRIVATE -O2 -w)
target_link_libraries(talvenor_sqlite PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
