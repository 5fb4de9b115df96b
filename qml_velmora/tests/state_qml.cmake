# The QML side: Qt Quick Test over tests/qml under xvfb-run, with the real
# state tree, C++ drivers on worker threads and the relay.
if(VELMORA_TESTS)
  find_package(Qt5 5.15 REQUIRED COMPONENTS QuickTest)
  add_executable(state_qml_runner ${CMAKE_CURRENT_LIST_DIR}/helpers/state_qml_runner.cpp
    ${PROJECT_SOURCE_DIR}/cmake/test_startup.cpp)
  set_target_properties(state_qml_runner PROPERTIES AUTOMOC ON)
  target_link_libraries(state_qml_runner PRIVATE velmora_qml Qt5::QuickTest)
  target_compile_definitions(state_qml_runner PRIVATE VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELMORA_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}" VELMORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME state_qml.vorq_state
    COMMAND xvfb-run -a -s "-screen 0 1024x768x24" $<TARGET_FILE:state_qml_runner> -input ${CMAKE_CURRENT_LIST_DIR}/qml)
  # On X the platform plug-in's GL and D-Bus libraries are unloaded by the
  # end and leave blocks no name can suppress; the item tests check our own
  # objects for leaks offscreen.
  set_tests_properties(state_qml.vorq_state PROPERTIES TIMEOUT 600
    ENVIRONMENT "QT_QPA_PLATFORM=xcb;ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
endif()
