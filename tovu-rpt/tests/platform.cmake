# Helper programs of the platform-service tests: a program that crashes on
# request, for the crash handler's reports and core files.
add_executable(crash_demo ${CMAKE_CURRENT_LIST_DIR}/platform_helpers/crash_demo.cpp)
target_link_libraries(crash_demo PRIVATE tovu)
if(TARGET crash_test)
  add_dependencies(crash_test crash_demo)
  target_compile_definitions(crash_test PRIVATE CRASH_DEMO_PATH="$<TARGET_FILE:crash_demo>")
endif()

# A program for the terminate handling and silent_terminate.
add_executable(process_demo ${CMAKE_CURRENT_LIST_DIR}/platform_helpers/process_demo.cpp)
target_link_libraries(process_demo PRIVATE tovu)
if(TARGET process_test)
  add_dependencies(process_test process_demo)
  target_compile_definitions(process_test PRIVATE PROCESS_DEMO_PATH="$<TARGET_FILE:process_demo>")
endif()
