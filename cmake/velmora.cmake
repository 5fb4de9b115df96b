# velmora_tests(<dir> <libs...>): one GoogleTest binary per <dir>/*_test.cpp,
# plus any <dir>/*.cmake for fixtures that need more (helper programs,
# shared objects). Tests run from their own temporary folders; each binary
# carries cmake/test_startup.cpp, so <libs...> must bring the framework.
function(velmora_tests dir)
  if(NOT VELMORA_TESTS)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src ${srcs})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src} ${PROJECT_SOURCE_DIR}/cmake/test_startup.cpp)
    target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name} PRIVATE
      VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VELMORA_TEST_DIR="${dir}"
      VELMORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
    # A binary whose tests share a machine-wide name (a socket in /tmp, say)
    # names its lock in VELMORA_TEST_LOCK_<name>; ctest runs those apart.
    set(lock)
    if(DEFINED VELMORA_TEST_LOCK_${name})
      set(lock RESOURCE_LOCK ${VELMORA_TEST_LOCK_${name}})
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 600 ENVIRONMENT "VELMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${lock})
  endforeach()
  file(GLOB extras CONFIGURE_DEPENDS ${dir}/*.cmake)
  foreach(extra ${extras})
    include(${extra})
  endforeach()
endfunction()

# velmora_benchmarks(<dir> <libs...>): one Google Benchmark binary per
# <dir>/*_bench.cpp (with cmake/test_startup.cpp); scripts/bench runs every
# one of them.
function(velmora_benchmarks dir)
  if(NOT VELMORA_BENCH)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*_bench.cpp)
  foreach(src ${srcs})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src} ${PROJECT_SOURCE_DIR}/cmake/test_startup.cpp)
    target_link_libraries(${name} PRIVATE ${ARGN} benchmark::benchmark)
    target_compile_definitions(${name} PRIVATE VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  endforeach()
endfunction()

# velmora_fuzzers(<dir> <libs...>): each <dir>/*_fuzz.cpp defines
# LLVMFuzzerTestOneInput. Every build links it with a replay driver and runs
# it as a test over its seed corpus <dir>/corpus/<name>/ (so scripts/test
# replays every corpus); with VELMORA_FUZZ=ON (clang) it also builds the
# libFuzzer binary <name> into <build>/fuzz for scripts/fuzz (the target
# `fuzzers` builds them all). Targets sit in a fuzz/ folder beside the code
# they exercise.
function(velmora_fuzzers dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*_fuzz.cpp)
  foreach(src ${srcs})
    get_filename_component(name ${src} NAME_WE)
    if(VELMORA_FUZZ)
      add_executable(${name} ${src})
      target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
      target_link_options(${name} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${name} PRIVATE ${ARGN})
      set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
      # `fuzzers` builds every target and only what they link.
      if(NOT TARGET fuzzers)
        add_custom_target(fuzzers)
      endif()
      add_dependencies(fuzzers ${name})
    elseif(VELMORA_TESTS)
      add_executable(${name}_replay ${src} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay.cpp)
      target_link_libraries(${name}_replay PRIVATE ${ARGN})
      add_test(NAME fuzz_replay.${name} COMMAND ${name}_replay ${dir}/corpus/${name})
      set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 600)
    endif()
  endforeach()
endfunction()

# velmora_plugin_package(<target> <package> <library name> <root> <key=value>...):
# the package the relay serves, <package>, holding <target>'s library as
# <root>/<library name> and signed with this build's release key; made by
# the custom target <target>_package.
function(velmora_plugin_package target package library root)
  set(files ${CMAKE_CURRENT_BINARY_DIR}/${target}_files)
  add_custom_command(OUTPUT ${package}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${files}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${files}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${files}/${library}
    COMMAND ${PROJECT_SOURCE_DIR}/common/tests/make_plugin.sh ${package}
      ${VELMORA_KEY_DIR}/release.pem ${files} ${root} ${ARGN}
    DEPENDS ${target} ${PROJECT_SOURCE_DIR}/common/tests/make_plugin.sh
    COMMENT "Packaging ${root}")
  add_custom_target(${target}_package ALL DEPENDS ${package})
endfunction()
