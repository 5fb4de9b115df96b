# Fixture libraries for the dynamic-library holder: a probe that records the
# current directory when it loads and depends on a neighbour library, found
# only through its $ORIGIN run path.
add_library(tn_dep SHARED ${CMAKE_CURRENT_LIST_DIR}/fixtures/tn_dep.c)
add_library(tn_probe SHARED ${CMAKE_CURRENT_LIST_DIR}/fixtures/tn_probe.c)
target_link_libraries(tn_probe PRIVATE tn_dep)
set_target_properties(tn_probe PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN")
if(TARGET xstd_test)
  add_dependencies(xstd_test tn_probe)
  target_compile_definitions(xstd_test PRIVATE
    TN_PROBE_PATH="$<TARGET_FILE:tn_probe>" TN_DEP_PATH="$<TARGET_FILE:tn_dep>")
endif()
