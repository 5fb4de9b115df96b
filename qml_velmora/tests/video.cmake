# The remote-screen tests wait for signals with QSignalSpy.
if(TARGET video_frame_test)
  find_package(Qt5 5.15 REQUIRED COMPONENTS Test)
  target_link_libraries(video_frame_test PRIVATE Qt5::Test)
endif()
# Under real OpenGL on an Xvfb of the test's own. Outside the gtest
# discovery, with the leak checker off: the X and GL libraries are unloaded
# by the end and leave blocks no name can suppress (the frame test checks
# our objects for leaks offscreen).
if(VELMORA_TESTS)
  find_package(Qt5 5.15 REQUIRED COMPONENTS Test)
  add_executable(video_gl_check ${CMAKE_CURRENT_LIST_DIR}/helpers/video_gl_check.cpp
    ${PROJECT_SOURCE_DIR}/cmake/test_startup.cpp)
  target_link_libraries(video_gl_check PRIVATE velmora_qml GTest::gtest GTest::gtest_main X11 Xfixes)
  target_compile_definitions(video_gl_check PRIVATE VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELMORA_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}" VELMORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME video_gl.remote_screen_under_opengl COMMAND $<TARGET_FILE:video_gl_check>)
  set_tests_properties(video_gl.remote_screen_under_opengl PROPERTIES TIMEOUT 600
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
endif()
# The page helpers run on page windows over X.
if(TARGET page_helpers_test)
  find_package(Qt5 5.15 REQUIRED COMPONENTS Test)
  target_link_libraries(page_helpers_test PRIVATE Qt5::Test X11)
endif()
# Drawing allocates nothing, counted by heaptrack, which needs the C
# library's allocator: only in a build without sanitizers.
if(VELMORA_TESTS)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/helpers/draw_loop ${CMAKE_CURRENT_BINARY_DIR}/draw_loop)
  find_program(VELMORA_HEAPTRACK heaptrack)
  if(VELMORA_SANITIZE STREQUAL "" AND VELMORA_HEAPTRACK)
    add_test(NAME video_draw.allocates_nothing
      COMMAND ${CMAKE_CURRENT_LIST_DIR}/video_draw_allocations.sh $<TARGET_FILE:video_draw_loop> 200)
    set_tests_properties(video_draw.allocates_nothing PROPERTIES TIMEOUT 600)
  endif()
endif()
