# One static library per module folder, with its tests beside it.
#
# velunai_module(<target> DIR <dir> [DEPS <libs...>] [TEST_DEPS <libs...>])
#   <dir>/*.cpp|*.c             -> static library <target> (skipped when there are none)
#   <dir>/tests/*_test.cpp      -> <target>_tests (gtest, discovered by CTest)
#   <dir>/tests/*_e2e_test.cpp  -> <target>_e2e_tests (CTest label "e2e")
#   <dir>/tests/*_helper.cpp    -> linked into both test programs
#   <dir>/fuzz/*_fuzzer.cpp     -> fuzz targets (see velunai_fuzzer)
# Every module includes from the repository root: #include "quendix/netlib/log/logger.h".
function(velunai_module target)
  cmake_parse_arguments(M "" "DIR" "DEPS;TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${M_DIR})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${M_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()

  file(GLOB helpers CONFIGURE_DEPENDS ${dir}/tests/*_helper.cpp)
  file(GLOB all_tests CONFIGURE_DEPENDS ${dir}/tests/*_test.cpp)
  file(GLOB e2e_tests CONFIGURE_DEPENDS ${dir}/tests/*_e2e_test.cpp)
  set(unit_tests ${all_tests})
  if(e2e_tests)
    list(REMOVE_ITEM unit_tests ${e2e_tests})
  endif()
  if(unit_tests)
    velunai_test_program(${target}_tests "" ${target} "${unit_tests};${helpers}" "${M_TEST_DEPS}")
  endif()
  if(e2e_tests)
    velunai_test_program(${target}_e2e_tests "e2e" ${target} "${e2e_tests};${helpers}" "${M_TEST_DEPS}")
  endif()

  file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/fuzz/*_fuzzer.cpp)
  foreach(f ${fuzzers})
    get_filename_component(fname ${f} NAME_WE)
    velunai_fuzzer(${fname} ${f} ${target})
  endforeach()
endfunction()

function(velunai_test_program name label lib sources deps)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${lib} ${deps} GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VELUNAI_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VELUNAI_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Discovery and every test run go through the loopback-only namespace.
  set_target_properties(${name} PROPERTIES
    CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/cmake/isolated_net.sh)
  if(label)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label} TIMEOUT 900)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# A fuzz target defines LLVMFuzzerTestOneInput. With VELUNAI_FUZZ (clang) it links
# libFuzzer and the whole build carries coverage instrumentation; otherwise it
# links a small driver that replays its seeds and then seeded random inputs,
# so every build exercises the decoder. Both run in CTest for a bounded time.
# Seeds live in <dir>/fuzz/corpus/<name>/, a dictionary (for formats with
# keywords) in <dir>/fuzz/<name>.dict. libFuzzer writes what it finds to a
# scratch corpus in the build tree, never into the sources.
function(velunai_fuzzer name source lib)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${lib})
  get_filename_component(fuzz_dir ${source} DIRECTORY)
  set(seeds ${fuzz_dir}/corpus/${name})
  set(dict ${fuzz_dir}/${name}.dict)
  set(inputs "")
  if(EXISTS ${dict})
    list(APPEND inputs -dict=${dict})
  endif()
  if(VELUNAI_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(scratch ${CMAKE_BINARY_DIR}/fuzz_corpus/${name})
    file(MAKE_DIRECTORY ${scratch})
    add_test(NAME ${name} COMMAND ${name} -max_total_time=20 -rss_limit_mb=2048 ${inputs} ${scratch} ${seeds})
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/fuzz_driver.cpp)
    add_test(NAME ${name} COMMAND ${name} 20000 ${inputs} ${seeds})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()
