# The application's pages driven as a person would: two velmora programs
# through the relay, each on an Xvfb of its own.
find_package(Python3 3.9 REQUIRED COMPONENTS Interpreter)
if(TARGET velmora AND TARGET desktop_package)
  add_test(NAME velmora.pages
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/pages_gui.py
      $<TARGET_FILE:vsession> ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/plugins/desktop/desktop.plugin
      $<TARGET_FILE_DIR:velmora>/../..)
  set_tests_properties(velmora.pages PROPERTIES TIMEOUT 900 ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endif()
