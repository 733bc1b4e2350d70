# Precompiled headers: nearly every file includes the service's errors, JSON and context headers, and
# with them nlohmann's JSON, fmt and much of the standard library; every test GoogleTest. Each set is
# compiled once, by driver_pch and driver_test_pch, and reused by every library and every test
# (REUSE_FROM); a file whose flags differ from the set's (Toolchain.cmake gives every target the
# same) sets SKIP_PRECOMPILE_HEADERS. -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without them.
set(DRIVER_PCH_HEADERS
    <algorithm> <atomic> <chrono> <functional> <map> <memory> <mutex> <optional> <string> <string_view>
    <thread> <utility> <vector> <fmt/format.h> <nlohmann/json.hpp> <errors/errors.h> <json/json.h>
    <ctx/context.h>)
set(pch_source ${CMAKE_BINARY_DIR}/driver_pch.cpp)
file(CONFIGURE OUTPUT ${pch_source} CONTENT "// the precompiled headers' own translation unit\n")
add_library(driver_pch OBJECT ${pch_source})
target_include_directories(driver_pch PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(driver_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
target_precompile_headers(driver_pch PRIVATE ${DRIVER_PCH_HEADERS})
if(DRIVER_BUILD_TESTS)
  add_library(driver_test_pch OBJECT ${pch_source})
  target_include_directories(driver_test_pch PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(driver_test_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt GTest::gtest)
  target_precompile_headers(driver_test_pch PRIVATE ${DRIVER_PCH_HEADERS} <gtest/gtest.h>)
endif()

# Each folder's files are compiled a batch at a time: a batch includes up to DRIVER_BATCH_SIZE of a
# target's files, so the headers and the JSON records' templates they share are compiled once per
# batch instead of once per file. The batches name their files from the checkout's root (CMake's own
# unity build names them by absolute path, so another clone of the same commit would miss ccache).
# Left out, each compiled alone: a file that sets SKIP_UNITY_BUILD_INCLUSION (names of its own that
# another file of its target defines too) or flags of its own, generated files, and a target's only
# file. -DDRIVER_BATCH_BUILD=OFF compiles file by file, which shows a file that misses an include.
option(DRIVER_BATCH_BUILD "compile each target's files a batch at a time" ON)
set(DRIVER_BATCH_SIZE 8 CACHE STRING "files per batch")

function(driver_batch_later name)
  if(DRIVER_BATCH_BUILD)
    # at the folder's end, once its CMakeLists has set its files' properties
    cmake_language(EVAL CODE "cmake_language(DEFER CALL driver_batch [[${name}]])")
  endif()
endfunction()

function(driver_batch name)
  get_target_property(sources ${name} SOURCES)
  set(batched)
  set(kept)
  foreach(src IN LISTS sources)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set(alone OFF)
    foreach(prop SKIP_UNITY_BUILD_INCLUSION GENERATED COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
                 INCLUDE_DIRECTORIES)
      get_source_file_property(v ${abs} ${prop})
      if(v)
        set(alone ON)
      endif()
    endforeach()
    string(FIND "${abs}" "${PROJECT_SOURCE_DIR}/" at)
    if(alone OR NOT at EQUAL 0 OR NOT abs MATCHES "\\.cpp$")
      list(APPEND kept ${src})
    else()
      list(APPEND batched ${abs})
    endif()
  endforeach()
  list(LENGTH batched n)
  if(n LESS 2)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}.batches)
  set(files)
  set(text "")
  set(count 0)
  set(index 0)
  foreach(abs IN LISTS batched)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL DRIVER_BATCH_SIZE)
      file(CONFIGURE OUTPUT ${dir}/batch_${index}.cpp CONTENT "${text}" @ONLY)
      list(APPEND files ${dir}/batch_${index}.cpp)
      math(EXPR index "${index} + 1")
      set(text "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    file(CONFIGURE OUTPUT ${dir}/batch_${index}.cpp CONTENT "${text}" @ONLY)
    list(APPEND files ${dir}/batch_${index}.cpp)
  endif()
  set_property(TARGET ${name} PROPERTY SOURCES ${kept} ${files})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# driver_library(<name> [DEPS ...] [SOURCES ...])
#   One static library per folder. Without SOURCES it takes every .cpp of the folder that is not a
#   test (*_test.cpp). The folder's parent directory is on the include path, so code includes
#   "json/json.h", "service/config/config.h" and so on from the repository root.
function(driver_library name)
  cmake_parse_arguments(A "" "" "DEPS;SOURCES" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER A_SOURCES EXCLUDE REGEX "_test\\.cpp$")
  endif()
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
    target_precompile_headers(${name} REUSE_FROM driver_pch)
    driver_batch_later(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# driver_test(<name> LABELS <needs> <area> [SOURCES ...] [DEPS ...])
#   A GoogleTest executable; its cases become CTest tests carrying the labels. Without SOURCES it
#   takes every *_test.cpp of the folder. Needs labels: unit, db, redis, etcd, e2e.
function(driver_test name)
  if(NOT DRIVER_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "LABELS;SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT A_SOURCES)
    return()  # a folder whose tests are not written yet
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM driver_test_pch)
  driver_batch_later(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS
                       PROPERTIES TIMEOUT 300)
  # gtest_discover_tests keeps only the first of several labels; set them once the cases are known
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_file}
       "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${A_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

# driver_bench(<name> SOURCES ... DEPS ...): a Google Benchmark executable, built with DRIVER_BUILD_BENCH.
function(driver_bench name)
  if(NOT DRIVER_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  target_precompile_headers(${name} REUSE_FROM driver_pch)
endfunction()

# driver_fuzz(<name> LABELS <area> SOURCES ... DEPS ...)
#   A fuzz target: SOURCES define LLVMFuzzerTestOneInput. Its seed inputs are the files of
#   fuzz/corpus/<name>/ beside the CMakeLists (committed; every input that once failed stays there), its
#   dictionary fuzz/<name>.dict when present. With DRIVER_FUZZ it is a libFuzzer program (run it with
#   scripts/fuzz.sh); otherwise, with the tests, a test "fuzz.<name>" replays the corpus once, labelled
#   unit, fuzz and the area.
function(driver_fuzz name)
  cmake_parse_arguments(A "" "" "LABELS;SOURCES;DEPS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  if(DRIVER_FUZZ)
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_precompile_headers(${name} REUSE_FROM driver_pch)
  elseif(DRIVER_BUILD_TESTS)
    add_executable(${name} ${A_SOURCES} ${PROJECT_SOURCE_DIR}/testkit/fuzz/replay_main.cpp)
    target_link_libraries(${name} PRIVATE ${A_DEPS})
    target_precompile_headers(${name} REUSE_FROM driver_pch)
    add_test(NAME fuzz.${name} COMMAND ${name} ${corpus})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS "unit;fuzz;${A_LABELS}" TIMEOUT 300)
  endif()
endfunction()
