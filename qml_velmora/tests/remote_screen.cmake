# The remote screen end to end: the laid-out program as the client, vsession
# as the desk, the relay serving the desktop package.
if(TARGET remote_screen_test)
  add_dependencies(remote_screen_test velmora vsession desktop_package)
  target_compile_definitions(remote_screen_test PRIVATE
    VELMORA_APP_BUNDLE="$<TARGET_FILE_DIR:velmora>/../.."
    VSESSION_PROGRAM="$<TARGET_FILE:vsession>"
    DESKTOP_PACKAGE="${PROJECT_BINARY_DIR}/plugins/desktop/desktop.plugin")
  target_link_libraries(remote_screen_test PRIVATE X11 Xfixes Xdamage)
endif()
