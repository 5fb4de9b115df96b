# The watchdog's probe runs as a process of its own: its end is the test.
add_executable(watchdog_probe ${CMAKE_CURRENT_LIST_DIR}/helpers/watchdog_probe.cpp)
target_link_libraries(watchdog_probe PRIVATE velmora_qml)
if(TARGET gui_executor_test)
  add_dependencies(gui_executor_test watchdog_probe)
  target_compile_definitions(gui_executor_test PRIVATE WATCHDOG_PROBE="$<TARGET_FILE:watchdog_probe>")
endif()
