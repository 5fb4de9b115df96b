# The real-server test needs an X client that paints the test picture.
find_package(X11)
if(X11_FOUND AND TARGET vexa_rfb_peer_test)
  add_executable(vexa_x11_paint ${CMAKE_CURRENT_LIST_DIR}/vexa_x11_paint.cpp)
  target_link_libraries(vexa_x11_paint PRIVATE X11::X11)
  add_dependencies(vexa_rfb_peer_test vexa_x11_paint)
  add_dependencies(vexa_rfb_peer_test vexa_view_probe)
  target_compile_definitions(vexa_rfb_peer_test PRIVATE VEXA_X11_PAINT="$<TARGET_FILE:vexa_x11_paint>"
    VEXA_VIEW_PROBE="$<TARGET_FILE:vexa_view_probe>")
endif()
