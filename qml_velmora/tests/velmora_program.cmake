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
# The restore's peers: a desk and the client whose state it saved, and the
# check under the GUI watchdog in a process of its own.
add_executable(restore_probe ${CMAKE_CURRENT_LIST_DIR}/helpers/restore_probe.cpp)
target_link_libraries(restore_probe PRIVATE velmora_qml)
if(TARGET connect_restore_test)
  add_dependencies(connect_restore_test restore_probe vsession vsession_gui)
  target_link_libraries(connect_restore_test PRIVATE X11)
  target_compile_definitions(connect_restore_test PRIVATE RESTORE_PROBE="$<TARGET_FILE:restore_probe>"
    VSESSION="$<TARGET_FILE:vsession>" VSESSION_GUI="$<TARGET_FILE:vsession_gui>")
endif()
