# Helper programs of the platform-service tests: a program that crashes on
# request, for the crash handler's reports and core files.
add_executable(crash_demo ${CMAKE_CURRENT_LIST_DIR}/platform_helpers/crash_demo.cpp)
target_link_libraries(crash_demo PRIVATE tovu)
if(TARGET crash_test)
  add_dependencies(crash_test crash_demo)
  target_compile_definitions(crash_test PRIVATE CRASH_DEMO_PATH="$<TARGET_FILE:crash_demo>")
endif()
