# Two vsession hosts load the relay's signed talk package and call each
# other on virtual devices.
find_package(Python3 3.9 REQUIRED COMPONENTS Interpreter)
if(TARGET vsession)
  add_test(NAME talk.e2e
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/talk_e2e.py
      $<TARGET_FILE:vsession> ${PROJECT_SOURCE_DIR} ${VELMORA_TALK_PACKAGE})
  # The device tests run the desk from a copy of the application's bundle.
  set(_talk_bundle "")
  if(TARGET velmora)
    set(_talk_bundle "VELMORA_BUNDLE_RESOURCES=$<TARGET_FILE_DIR:velmora>/../Resources")
  endif()
  set_tests_properties(talk.e2e PROPERTIES TIMEOUT 600 ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;${_talk_bundle}")
endif()

# The same through the video module: stand-in cameras, both players, the
# recording's VP8 frames (vpxdec) and a JPEG row (djpeg).
if(TARGET vsession)
  add_test(NAME talk.video_e2e
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/talk_video_e2e.py
      $<TARGET_FILE:vsession> ${PROJECT_SOURCE_DIR} ${VELMORA_TALK_PACKAGE})
  set_tests_properties(talk.video_e2e PROPERTIES TIMEOUT 600 ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endif()
