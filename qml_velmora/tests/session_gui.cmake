# The application's session with its page through the relay, beside a
# vsession peer.
find_package(Python3 3.9 REQUIRED COMPONENTS Interpreter)
add_test(NAME vsession_gui.session_page_and_end_of_session
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/session_gui.py
    $<TARGET_FILE:vsession_gui> $<TARGET_FILE:vsession> ${PROJECT_SOURCE_DIR})
set_tests_properties(vsession_gui.session_page_and_end_of_session PROPERTIES TIMEOUT 900
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;QT_QPA_PLATFORM=offscreen")
