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
    if(VELUNAI_UNIT_TESTS_O0)
      # The last -O on the command line wins over the build type's.
      set_source_files_properties(${unit_tests} PROPERTIES COMPILE_OPTIONS -O0)
    endif()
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
  set_property(GLOBAL APPEND PROPERTY VELUNAI_PROGRAMS ${name})
  target_link_libraries(${name} PRIVATE ${lib} ${deps} GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VELUNAI_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VELUNAI_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Discovery and every test run go through the loopback-only namespace.
  set_target_properties(${name} PROPERTIES
    CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/cmake/isolated_net.sh)
  # End-to-end tests take the longest; CTest starts them first (until its
  # own measured times exist) so a parallel run ends together.
  if(label)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label} TIMEOUT 900 COST 10)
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
  set_property(GLOBAL APPEND PROPERTY VELUNAI_PROGRAMS ${name})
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

# Test helpers and the fuzz driver go into many programs (a loop helper into
# more than twenty). Once every folder has added its sources, a source that
# several programs compile with the same options and definitions becomes one
# object library they share, so it is compiled once instead of once per program.
function(_velunai_share_program_sources)
  get_property(programs GLOBAL PROPERTY VELUNAI_PROGRAMS)
  set(keys)
  foreach(t ${programs})
    get_target_property(srcs ${t} SOURCES)
    get_target_property(opts ${t} COMPILE_OPTIONS)
    get_target_property(defs ${t} COMPILE_DEFINITIONS)
    string(MD5 flags "${opts}|${defs}")
    foreach(s ${srcs})
      if(IS_ABSOLUTE "${s}" AND s MATCHES "\\.cpp$")
        string(MD5 key "${s}|${flags}")
        list(APPEND keys ${key})
        set_property(GLOBAL APPEND PROPERTY _velunai_users_${key} ${t})
        set_property(GLOBAL PROPERTY _velunai_source_${key} ${s})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES keys)
  foreach(key ${keys})
    get_property(users GLOBAL PROPERTY _velunai_users_${key})
    list(LENGTH users n)
    if(n LESS 2)
      continue()
    endif()
    get_property(src GLOBAL PROPERTY _velunai_source_${key})
    list(GET users 0 first)
    string(SUBSTRING ${key} 0 8 id)
    get_filename_component(base ${src} NAME_WE)
    set(obj velunai_shared_${base}_${id})
    add_library(${obj} OBJECT ${src})
    # The program's full compile settings, its libraries' usage requirements
    # included, but not the libraries themselves: linking them would also
    # compile their interface sources (embedded resources) into this object,
    # and the program would then define them twice.
    foreach(prop COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES)
      set_property(TARGET ${obj} PROPERTY ${prop} "$<TARGET_PROPERTY:${first},${prop}>")
    endforeach()
    get_target_property(libs ${first} LINK_LIBRARIES)
    foreach(lib ${libs})
      if(TARGET ${lib})
        add_dependencies(${obj} ${lib})
      endif()
    endforeach()
    foreach(t ${users})
      get_target_property(srcs ${t} SOURCES)
      list(REMOVE_ITEM srcs ${src})
      list(APPEND srcs $<TARGET_OBJECTS:${obj}>)
      set_property(TARGET ${t} PROPERTY SOURCES ${srcs})
    endforeach()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _velunai_share_program_sources)
