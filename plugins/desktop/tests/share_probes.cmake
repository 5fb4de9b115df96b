# The two-process test runs the share and the view probe.
if(TARGET desktop_share_test)
  add_dependencies(desktop_share_test vexa_share_probe vexa_view_probe)
  target_compile_definitions(desktop_share_test PRIVATE VEXA_SHARE_PROBE="$<TARGET_FILE:vexa_share_probe>"
    VEXA_VIEW_PROBE="$<TARGET_FILE:vexa_view_probe>")
endif()
