# The crash-report tests' programs: one that crashes once armed, and the
# application's start-up that uploads what it left.
add_executable(crash_victim ${CMAKE_CURRENT_LIST_DIR}/helpers/crash_victim.cpp)
target_link_libraries(crash_victim PRIVATE velmora_services)
foreach(t error_reporting_test setup_test)
  if(TARGET ${t})
    add_dependencies(${t} crash_victim velmora)
    target_compile_definitions(${t} PRIVATE CRASH_VICTIM_PATH="$<TARGET_FILE:crash_victim>"
      VELMORA_PATH="$<TARGET_FILE:velmora>")
  endif()
endforeach()
