# Plug-in binding fixtures: a test host program and two test plug-ins. Each
# plug-in links its own static copy of the framework, hides it (hidden
# visibility, the archive's symbols kept local, references bound inside the
# object) and exports only its entry, test_plugin_entry.
add_executable(startup_host ${CMAKE_CURRENT_LIST_DIR}/startup_host.cpp)
target_include_directories(startup_host PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(startup_host PRIVATE tovu ${CMAKE_DL_LIBS})

foreach(plugin tp_a tp_b)
  add_library(startup_${plugin} SHARED ${CMAKE_CURRENT_LIST_DIR}/startup_plugin.cpp)
  target_include_directories(startup_${plugin} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(startup_${plugin} PRIVATE TEST_PLUGIN_NAME="${plugin}")
  target_link_libraries(startup_${plugin} PRIVATE tovu)
  target_link_options(startup_${plugin} PRIVATE -Wl,-Bsymbolic -Wl,--exclude-libs,ALL)
  set_target_properties(startup_${plugin} PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endforeach()

if(TARGET plugin_binding_test)
  add_dependencies(plugin_binding_test startup_host startup_tp_a startup_tp_b)
  target_compile_definitions(plugin_binding_test PRIVATE
    STARTUP_HOST_PATH="$<TARGET_FILE:startup_host>"
    STARTUP_TP_A_PATH="$<TARGET_FILE:startup_tp_a>"
    STARTUP_TP_B_PATH="$<TARGET_FILE:startup_tp_b>")
endif()
