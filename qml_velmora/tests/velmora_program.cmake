# The program's tests run copies of the laid-out bundle.
if(TARGET velmora_program_test)
  add_dependencies(velmora_program_test velmora)
  target_compile_definitions(velmora_program_test PRIVATE
    VELMORA_APP_BUNDLE="$<TARGET_FILE_DIR:velmora>/../..")
  target_link_libraries(velmora_program_test PRIVATE X11)
endif()
foreach(t connect_restore_test)
  if(TARGET ${t})
    add_dependencies(${t} velmora)
    target_compile_definitions(${t} PRIVATE VELMORA_APP_BUNDLE="$<TARGET_FILE_DIR:velmora>/../..")
  endif()
endforeach()
