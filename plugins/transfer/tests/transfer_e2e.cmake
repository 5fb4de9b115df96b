# The two-host test: the relay serves the signed transfer package to two
# vsession processes.
find_package(Python3 3.9 REQUIRED COMPONENTS Interpreter)
if(TARGET vsession)
  add_test(NAME transfer.e2e
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/transfer_e2e.py
      $<TARGET_FILE:vsession> ${PROJECT_SOURCE_DIR} ${VELMORA_TRANSFER_PACKAGE})
  set_tests_properties(transfer.e2e PROPERTIES TIMEOUT 900 ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endif()
