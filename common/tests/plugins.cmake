# Two test plug-ins, each a shared object with its own hidden framework copy.
foreach(plugin tpa tpb)
  velmora_plugin(test_plugin_${plugin} EXPORTS test_plugin_release
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_plugin.cpp)
  target_compile_definitions(test_plugin_${plugin} PRIVATE TEST_PLUGIN_NAME="${plugin}")
endforeach()
if(TARGET plugin_host_test)
  add_dependencies(plugin_host_test test_plugin_tpa test_plugin_tpb)
  target_compile_definitions(plugin_host_test PRIVATE
    TEST_PLUGIN_A="$<TARGET_FILE:test_plugin_tpa>"
    TEST_PLUGIN_B="$<TARGET_FILE:test_plugin_tpb>")
endif()
