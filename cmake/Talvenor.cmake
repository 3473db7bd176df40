# Shared build rules: warnings, sanitizers, and the helpers that declare layers, tests, fuzz targets and
# benchmarks, so that each folder's CMakeLists.txt only names its sources and what it links.

add_library(talvenor_options INTERFACE)
# A dropped result is an error in every build (g++ and clang-19 alike): results are
# common::Expected, which is [[nodiscard]].
target_compile_options(talvenor_options INTERFACE
  -Wall -Wextra -Wno-missing-field-initializers -Werror=unused-result
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
# Two false alarms of g++ 12's optimiser, off there alone (the sanitizers check the real cases at
# run time): it pairs an Asio coroutine frame's operator delete with the allocation its operator
# new inlines and calls them mismatched, and it takes libstdc++ 12's short-string copies (moving
# or appending a std::string) for accesses past the object.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(talvenor_options INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete -Wno-array-bounds -Wno-stringop-overflow
                              -Wno-stringop-overread>)
endif()
# The test preset turns every warning into an error, so that a build stays free of them.
option(TALVENOR_WERROR "Treat compiler warnings as errors" OFF)
if(TALVENOR_WERROR)
  target_compile_options(talvenor_options INTERFACE -Werror)
endif()
# Every file compiled alike for threads (GLib's flags bring -pthread to some), so that one set of
# precompiled headers serves them all.
target_compile_options(talvenor_options INTERFACE -pthread)
target_link_options(talvenor_options INTERFACE -pthread)

# mold links the sanitized test programs in well under half the CPU time of GNU ld, and linking is
# a good part of a clean build. The test preset's -g1 keeps file:line (inlined frames too) in the
# sanitizers' stack traces while halving object sizes and compile time of the coroutine-heavy files.
find_program(TALVENOR_MOLD mold)
if(TALVENOR_MOLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=mold TALVENOR_HAVE_MOLD)
  if(TALVENOR_HAVE_MOLD)
    target_link_options(talvenor_options INTERFACE -fuse-ld=mold)
  endif()
endif()

if(TALVENOR_SANITIZE)
  set(TALVENOR_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_compile_options(talvenor_options INTERFACE ${TALVENOR_SANITIZER_FLAGS})
  target_link_options(talvenor_options INTERFACE ${TALVENOR_SANITIZER_FLAGS})
endif()
if(TALVENOR_FUZZ)
  target_compile_options(talvenor_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(talvenor_options INTERFACE -fsanitize=address,undefined)
endif()

# Precompiled headers (g++): the third-party headers nearly every file parses (the standard library,
# fmt, Boost.Describe; GoogleTest for the tests) are parsed once per build. Each set is compiled
# once by a carrier target and reused by every target. Asio stays out: with debug information its
# precompiled form takes as long to load as its headers take to parse.
option(TALVENOR_PCH "Precompile the third-party headers" ON)
set(TALVENOR_PCH_BASE <algorithm> <array> <chrono> <cstdint> <cstring> <expected> <functional>
    <limits> <map> <memory> <mutex> <optional> <span> <string> <string_view> <tuple> <type_traits>
    <utility> <variant> <vector> <fmt/format.h> <boost/describe.hpp> <boost/mp11.hpp>)
set(TALVENOR_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)

if(TALVENOR_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  file(WRITE ${CMAKE_BINARY_DIR}/talvenor_pch_carrier.cpp "// Compiles only the precompiled headers.\n")
  file(WRITE ${CMAKE_BINARY_DIR}/talvenor_pch_carrier.c "/* The C side, for targets with C sources. */\n")
  # talvenor_pch_carrier(<set> <headers...>): the target whose precompiled headers the set reuses.
  function(talvenor_pch_carrier set)
    add_library(talvenor_pch_${set} OBJECT ${CMAKE_BINARY_DIR}/talvenor_pch_carrier.cpp
                                           ${CMAKE_BINARY_DIR}/talvenor_pch_carrier.c)
    target_link_libraries(talvenor_pch_${set} PRIVATE talvenor_options fmt::fmt Boost::headers)
    if(set STREQUAL "test")
      target_link_libraries(talvenor_pch_${set} PRIVATE GTest::gmock GTest::gtest)
    endif()
    set(headers "$<$<COMPILE_LANGUAGE:C>:<stddef.h$<ANGLE-R>>")
    foreach(h ${ARGN})
      string(REPLACE ">" "$<ANGLE-R>" h "${h}")
      list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
    endforeach()
    target_precompile_headers(talvenor_pch_${set} PRIVATE ${headers})
  endfunction()
  talvenor_pch_carrier(base ${TALVENOR_PCH_BASE})
  if(TALVENOR_TESTS)
    find_package(GTest REQUIRED)
    talvenor_pch_carrier(test ${TALVENOR_PCH_BASE} ${TALVENOR_PCH_TEST})
  endif()
endif()

# talvenor_use_pch(<target> <set>): the target reuses the set's precompiled headers.
function(talvenor_use_pch target set)
  if(TARGET talvenor_pch_${set})
    target_precompile_headers(${target} REUSE_FROM talvenor_pch_${set})
  endif()
endfunction()

# talvenor_layer(<name> DEPS <libs...>): the static library talvenor_<name> of every .cpp under src/<name>.
function(talvenor_layer name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(talvenor_${name} STATIC ${sources})
  target_include_directories(talvenor_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(talvenor_${name} PUBLIC talvenor_options ${ARG_DEPS})
  talvenor_use_pch(talvenor_${name} base)
endfunction()

option(TALVENOR_UNITY_TESTS "Compile the files of each test program in batches" ON)

# talvenor_test(<name> [SOURCES ...] LIBS <libs...>): one GoogleTest program, one CTest entry.
# Without SOURCES it takes every .cpp under the calling folder.
function(talvenor_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB_RECURSE ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main talvenor_options)
  talvenor_use_pch(${name} test)
  # The files of one test program instantiate the same templates (GoogleTest, Asio's coroutines,
  # the layers' headers); compiled a few to a unit, each batch instantiates them once. Small
  # batches keep two cores busy. A file that clashes with its batch mates opts out with
  # SKIP_UNITY_BUILD_INCLUSION.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${TALVENOR_UNITY_TESTS}
                        UNITY_BUILD_BATCH_SIZE 4)
  if(TALVENOR_UNITY_TESTS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # In a batch g++ takes each included file's anonymous namespace for a header's, and warns
    # when a header's coroutine frame holds one of its lambdas: within one test program that
    # cannot break the one-definition rule.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE TALVENOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT
    "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1;ASAN_OPTIONS=detect_leaks=1:abort_on_error=0")
endfunction()

# talvenor_compile_check(<name> SOURCE <file> LIBS <libs...> CASES <define=regex>...): a source that must
# compile as it stands (built with the tests), and must fail to compile with each CASES define, with
# the compiler's message matching its regex (one CTest entry per case, building a target left out of
# the default build). The entries share the build tree, so they run one at a time.
function(talvenor_compile_check name)
  cmake_parse_arguments(ARG "" "SOURCE" "LIBS;CASES" ${ARGN})
  add_library(${name} OBJECT ${ARG_SOURCE})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} talvenor_options)
  set(index 0)
  foreach(case ${ARG_CASES})
    string(FIND "${case}" "=" eq)
    string(SUBSTRING "${case}" 0 ${eq} define)
    math(EXPR start "${eq} + 1")
    string(SUBSTRING "${case}" ${start} -1 expect)
    math(EXPR index "${index} + 1")
    set(target ${name}_rejects_${index})
    add_library(${target} OBJECT EXCLUDE_FROM_ALL ${ARG_SOURCE})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} talvenor_options)
    target_compile_definitions(${target} PRIVATE ${define})
    add_test(NAME ${name}.${define} COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${target})
    set_tests_properties(${name}.${define} PROPERTIES PASS_REGULAR_EXPRESSION "${expect}"
                         RESOURCE_LOCK build_tree)
  endforeach()
endfunction()

# talvenor_fuzz(<name> SOURCES ... LIBS ...): a libFuzzer target with its corpus in the calling folder's
# corpus/. In the test build it is linked with a driver that replays the corpus, as a CTest entry.
function(talvenor_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  set(target fuzz_${name})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} talvenor_options)
  talvenor_use_pch(${target} base)
  if(TALVENOR_FUZZ)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    add_test(NAME ${target} COMMAND ${target} ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
    set_tests_properties(${target} PROPERTIES ENVIRONMENT
      "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
  endif()
  set_property(GLOBAL APPEND PROPERTY TALVENOR_FUZZ_TARGETS "${target}|${CMAKE_CURRENT_SOURCE_DIR}/corpus")
endfunction()

# talvenor_bench(<name> SOURCES ... LIBS ...): a Google Benchmark program, run by `make bench`.
function(talvenor_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  set(target bench_${name})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} benchmark::benchmark talvenor_options)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  target_compile_definitions(${target} PRIVATE TALVENOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()

# talvenor_unpack_deb(<package> <root> <file>): the Debian package's files unpacked under <root> in
# the build tree (apt-get download, dpkg-deb -x), unless <root>/<file> is there already. For the
# headers of benchmark comparators whose -dev packages cannot be installed (they pull in a Boost that
# conflicts with ours).
function(talvenor_unpack_deb package root file)
  if(NOT EXISTS ${root}/${file})
    set(download ${CMAKE_BINARY_DIR}/third_party/download)
    file(MAKE_DIRECTORY ${download})
    execute_process(COMMAND apt-get download ${package} WORKING_DIRECTORY ${download}
                    RESULT_VARIABLE got OUTPUT_QUIET ERROR_QUIET)
    file(GLOB debs ${download}/${package}_*.deb)
    if(debs)
      list(GET debs 0 deb)
      execute_process(COMMAND dpkg-deb -x ${deb} ${root})
    endif()
  endif()
  if(NOT EXISTS ${root}/${file})
    message(FATAL_ERROR "could not unpack ${package} (apt-get download) into ${root}")
  endif()
endfunction()

# Adds every immediate subfolder of the calling folder that has a CMakeLists.txt, in name order.
function(talvenor_add_subfolders)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
