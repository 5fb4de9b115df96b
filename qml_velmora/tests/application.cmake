# The application test waits for signals with QSignalSpy.
if(TARGET application_test)
  find_package(Qt5 5.15 REQUIRED COMPONENTS Test)
  target_link_libraries(application_test PRIVATE Qt5::Test)
endif()
