# The C program of the procedural-interface test: compiled as C, so the
# interface's header has to stand as C.
add_executable(autotransport_c_demo ${CMAKE_CURRENT_LIST_DIR}/autotransport_c_demo.c)
set_target_properties(autotransport_c_demo PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF LINKER_LANGUAGE CXX)
target_compile_definitions(autotransport_c_demo PRIVATE _POSIX_C_SOURCE=200809L)
target_link_libraries(autotransport_c_demo PRIVATE tovu_net pthread)
if(TARGET autotransport_c_test)
  add_dependencies(autotransport_c_test autotransport_c_demo)
  target_compile_definitions(autotransport_c_test PRIVATE AUTOTRANSPORT_C_DEMO="$<TARGET_FILE:autotransport_c_demo>")
endif()
