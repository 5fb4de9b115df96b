# The two-process chat and recording test: the relay and two vsession peers.
find_package(Python3 3.9 REQUIRED COMPONENTS Interpreter)
if(TARGET vsession)
  add_test(NAME modules.chat_recording_pair
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/chat_recording_pair.py
      $<TARGET_FILE:vsession> ${PROJECT_SOURCE_DIR})
  set_tests_properties(modules.chat_recording_pair PROPERTIES TIMEOUT 600
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endif()
