# Two test plug-ins, each a shared object with its own hidden framework copy,
# and (outside ThreadSanitizer builds, whose runtime needs every library
# instrumented) a third one built by clang++ with libc++.
foreach(plugin tpa tpb)
  velmora_plugin(test_plugin_${plugin} EXPORTS test_plugin_release
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_plugin.cpp)
  target_compile_definitions(test_plugin_${plugin} PRIVATE TEST_PLUGIN_NAME="${plugin}")
endforeach()

find_program(VELMORA_CLANGXX clang++-14)
if(VELMORA_CLANGXX AND NOT VELMORA_SANITIZE STREQUAL "thread"
   AND EXISTS /usr/lib/llvm-14/include/c++/v1)
  include(ExternalProject)
  set(_libcxx_dir ${CMAKE_CURRENT_BINARY_DIR}/libcxx_plugin)
  ExternalProject_Add(libcxx_plugin
    SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/libcxx_plugin
    BINARY_DIR ${_libcxx_dir}
    CMAKE_ARGS -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
      -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=${VELMORA_CLANGXX}
      -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
      -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
      -DVELMORA_SOURCE=${PROJECT_SOURCE_DIR}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${_libcxx_dir}/test_plugin_tpc.so)
  set(_libcxx_plugin ${_libcxx_dir}/test_plugin_tpc.so)
endif()

if(TARGET plugin_host_test)
  add_dependencies(plugin_host_test test_plugin_tpa test_plugin_tpb)
  target_compile_definitions(plugin_host_test PRIVATE
    TEST_PLUGIN_A="$<TARGET_FILE:test_plugin_tpa>"
    TEST_PLUGIN_B="$<TARGET_FILE:test_plugin_tpb>")
  if(_libcxx_plugin)
    add_dependencies(plugin_host_test libcxx_plugin)
    target_compile_definitions(plugin_host_test PRIVATE TEST_PLUGIN_LIBCXX="${_libcxx_plugin}")
  endif()
endif()
