# Two vsession hosts through the relay under an Xvfb of two monitors.
find_package(Python3 3.9 REQUIRED COMPONENTS Interpreter)
add_test(NAME sysinfo.two_hosts_through_the_relay
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/sysinfo_pair.py $<TARGET_FILE:vsession> ${PROJECT_SOURCE_DIR})
set_tests_properties(sysinfo.two_hosts_through_the_relay PROPERTIES TIMEOUT 900
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
