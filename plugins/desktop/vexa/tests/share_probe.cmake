# Independent viewers against the share probe: a small libvncclient program
# whose dump must equal the synthetic desktop, and TigerVNC's vncviewer on
# an Xvfb of its own.
pkg_check_modules(VEXA_VNCCLIENT IMPORTED_TARGET libvncclient)
if(TARGET vexa_share_probe AND VEXA_VNCCLIENT_FOUND)
  add_executable(vexa_vnc_dump ${CMAKE_CURRENT_LIST_DIR}/vnc_dump.c)
  target_link_libraries(vexa_vnc_dump PRIVATE PkgConfig::VEXA_VNCCLIENT)
  add_test(NAME vexa_share_probe.independent_viewers
           COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/share_probe_test.py
                   $<TARGET_FILE:vexa_share_probe> $<TARGET_FILE:vexa_vnc_dump>)
  set_tests_properties(vexa_share_probe.independent_viewers PROPERTIES TIMEOUT 300)
endif()
