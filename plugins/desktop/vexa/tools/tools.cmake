# The share probe: the encoder serving the synthetic desktop or a scraped X
# display to any RFB viewer (tests with independent viewers, the benchmark
# rig).
pkg_check_modules(VEXA_X11 IMPORTED_TARGET x11 xext)
if(VEXA_X11_FOUND)
  add_executable(vexa_share_probe ${CMAKE_CURRENT_LIST_DIR}/vexa_share_probe.cpp)
  target_link_libraries(vexa_share_probe PRIVATE vexa PkgConfig::VEXA_X11)
  set_target_properties(vexa_share_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tools)
endif()
