# The peer program of the two-process reliable-channel test.
add_executable(relchan_demo ${CMAKE_CURRENT_LIST_DIR}/relchan_demo.cpp)
target_link_libraries(relchan_demo PRIVATE tovu_net)
target_include_directories(relchan_demo PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(relchan_demo PRIVATE VELMORA_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}")
if(TARGET rpt_safe_channel_tcp_test)
  add_dependencies(rpt_safe_channel_tcp_test relchan_demo)
  target_compile_definitions(rpt_safe_channel_tcp_test PRIVATE RELCHAN_DEMO_PATH="$<TARGET_FILE:relchan_demo>")
endif()
