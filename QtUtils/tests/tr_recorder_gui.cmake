# The snapshot test drives a program of its own in translators' mode.
add_executable(tr_recorder_demo ${CMAKE_CURRENT_LIST_DIR}/tr_recorder_demo.cpp ${PROJECT_SOURCE_DIR}/cmake/test_startup.cpp)
target_link_libraries(tr_recorder_demo PRIVATE velmora_qtutils)
if(TARGET tr_recorder_gui_test)
  add_dependencies(tr_recorder_gui_test tr_recorder_demo)
  target_compile_definitions(tr_recorder_gui_test PRIVATE
    TR_RECORDER_DEMO="$<TARGET_FILE:tr_recorder_demo>")
endif()
