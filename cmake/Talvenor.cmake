# Shared build rules: warnings, sanitizers, and the helpers that declare layers, tests, fuzz targets and
# benchmarks, so that each folder's CMakeLists.txt only names its sources and what it links.

add_library(talvenor_options INTERFACE)
# A dropped result is an error in every build (g++ and clang-19 alike): results are
# common::Expected, which is [[nodiscard]].
target_compile_options(talvenor_options INTERFACE
  -Wall -Wextra -Wno-missing-field-initializers -Werror=unused-result
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)

if(TALVENOR_SANITIZE)
  set(TALVENOR_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_compile_options(talvenor_options INTERFACE ${TALVENOR_SANITIZER_FLAGS})
  target_link_options(talvenor_options INTERFACE ${TALVENOR_SANITIZER_FLAGS})
endif()
if(TALVENOR_FUZZ)
  target_compile_options(talvenor_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(talvenor_options INTERFACE -fsanitize=address,undefined)
endif()

# talvenor_layer(<name> DEPS <libs...>): the static library talvenor_<name> of every .cpp under src/<name>.
function(talvenor_layer name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(talvenor_${name} STATIC ${sources})
  target_include_directories(talvenor_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(talvenor_${name} PUBLIC talvenor_options ${ARG_DEPS})
endfunction()

# talvenor_test(<name> [SOURCES ...] LIBS <libs...>): one GoogleTest program, one CTest entry.
# Without SOURCES it takes every .cpp under the calling folder.
function(talvenor_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB_RECURSE ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main talvenor_options)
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
  target_compile_definitions(${target} PRIVATE TALVENOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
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
