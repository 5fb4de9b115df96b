# The restart tests run from a bundle's executable folder, so that a system
# root whose Applications folder links to restart_apps makes them the
# installed program.
if(TARGET desktop_restart_test)
  set_target_properties(desktop_restart_test PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/restart_apps/Velmora.app/Contents/MacOS)
endif()
# The bundle's application, so the helper finds the installed program
# there; and the helper and launchctl the end-to-end test runs.
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/restart_apps/Velmora.app/Contents/MacOS)
# Started by the resume agent, it leaves its arguments beside the restore
# file it was given (inside the test's system root).
file(WRITE ${PROJECT_BINARY_DIR}/restart_apps/Velmora.app/Contents/MacOS/velmora
  "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$2.args.part\" && mv \"$2.args.part\" \"$2.args\"\n")
file(CHMOD ${PROJECT_BINARY_DIR}/restart_apps/Velmora.app/Contents/MacOS/velmora
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(TARGET desktop_restart_test)
  add_dependencies(desktop_restart_test VelmoraHelper launchctl)
endif()
