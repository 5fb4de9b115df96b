# The "echo" test plug-in and its package, signed with this build's release
# key, which every kind of build trusts.
velmora_plugin(echo_plugin SOURCES ${CMAKE_CURRENT_LIST_DIR}/echo_plugin.cpp)
target_link_libraries(echo_plugin PRIVATE ${MBEDCRYPTO_LIB})
set(VELMORA_ECHO_PACKAGE ${CMAKE_CURRENT_BINARY_DIR}/echo.plugin)
set(_echo_files ${CMAKE_CURRENT_BINARY_DIR}/echo_files)
add_custom_command(OUTPUT ${VELMORA_ECHO_PACKAGE}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_echo_files}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_echo_files}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:echo_plugin> ${_echo_files}/libecho.so
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/make_plugin.sh ${VELMORA_ECHO_PACKAGE} ${VELMORA_KEY_DIR}/release.pem
    ${_echo_files} echo name=echo version=1.0 platform=mac lib=.so channels=echo
  DEPENDS echo_plugin ${CMAKE_CURRENT_LIST_DIR}/make_plugin.sh
  COMMENT "Packaging the echo test plug-in")
add_custom_target(echo_package ALL DEPENDS ${VELMORA_ECHO_PACKAGE})
# The same files signed only with the development key, which a release build
# refuses (scripts/test runs that case in its release-key build).
set(VELMORA_ECHO_DEV_PACKAGE ${CMAKE_CURRENT_BINARY_DIR}/echo-dev.plugin)
add_custom_command(OUTPUT ${VELMORA_ECHO_DEV_PACKAGE}
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/make_plugin.sh ${VELMORA_ECHO_DEV_PACKAGE} ${VELMORA_KEY_DIR}/development.pem
    ${_echo_files} echo name=echo version=1.0 platform=mac lib=.so channels=echo signature_key=development
  DEPENDS ${VELMORA_ECHO_PACKAGE} ${CMAKE_CURRENT_LIST_DIR}/make_plugin.sh
  COMMENT "Packaging the echo test plug-in with the development key")
add_custom_target(echo_dev_package ALL DEPENDS ${VELMORA_ECHO_DEV_PACKAGE})
if(TARGET plugin_session_test)
  add_dependencies(plugin_session_test echo_plugin)
  target_compile_definitions(plugin_session_test PRIVATE ECHO_PLUGIN_LIBRARY="$<TARGET_FILE:echo_plugin>")
endif()
