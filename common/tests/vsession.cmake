# The two-process session test: the relay, a vsession desk and a vsession
# client meeting by code.
find_package(Python3 3.9 REQUIRED COMPONENTS Interpreter)
if(TARGET vsession)
  add_test(NAME vsession.desk_and_client
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/vsession_pair.py
      $<TARGET_FILE:vsession> ${PROJECT_SOURCE_DIR} ${VELMORA_ECHO_PACKAGE})
  set_tests_properties(vsession.desk_and_client PROPERTIES TIMEOUT 900
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;VSESSION_BUILD_KIND=${VELMORA_BUILD_KIND}")
endif()
