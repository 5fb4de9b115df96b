# The share probe: the encoder serving the synthetic desktop or an X display
# through the desktop driver to any RFB viewer (tests with independent
# viewers, the benchmark rig). plugins/desktop links the driver into it.
add_executable(vexa_share_probe ${CMAKE_CURRENT_LIST_DIR}/vexa_share_probe.cpp)
target_link_libraries(vexa_share_probe PRIVATE vexa)
set_target_properties(vexa_share_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tools)

# scripts/bench runs every program in bench/: this one runs the RFB encoder
# rig (VELMORA_BENCH_RIG, by default the shared copy) with the share probe
# scraping the rig's display beside Xvnc and x11vnc, and prints the results
# table with rig_results.py.
if(VELMORA_BENCH AND TARGET vexa_share_probe)
  set(VEXA_SHARE_PROBE ${PROJECT_BINARY_DIR}/tools/vexa_share_probe)
  set(VEXA_RIG_RESULTS ${CMAKE_CURRENT_LIST_DIR}/rig_results.py)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/vexa_encoder_rig.in ${PROJECT_BINARY_DIR}/bench/vexa_encoder_rig @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                 WORLD_EXECUTE)
endif()
