# The qtdialog mode runs the laid-out program.
if(TARGET qtdialog_test)
  add_dependencies(qtdialog_test velmora)
  target_compile_definitions(qtdialog_test PRIVATE VELMORA_APP_BUNDLE="$<TARGET_FILE_DIR:velmora>/../..")
  # The X watch of the desktop test kit reads selection owners through XFixes.
  target_link_libraries(qtdialog_test PRIVATE X11 Xfixes)
endif()
# The page tests wait for signals with QSignalSpy.
if(TARGET page_message_box_test)
  find_package(Qt5 5.15 REQUIRED COMPONENTS Test)
  target_link_libraries(page_message_box_test PRIVATE Qt5::Test X11)
endif()
# The actions' dialog is closed as a window manager would.
if(TARGET gui_actions_test)
  target_link_libraries(gui_actions_test PRIVATE X11)
endif()
# The crash-report dialog's test signs nothing but reads the relay's dumps.
if(TARGET error_dialog_test)
  target_link_libraries(error_dialog_test PRIVATE X11)
endif()
