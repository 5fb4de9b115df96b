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

# The same call placed and taken on the pages of two velmora windows on an
# Xvfb: each window's video item shows the other side's camera. Leaks are
# not checked: the X and GL libraries are unloaded by the end and leave
# blocks no name can suppress.
if(TARGET vsession AND TARGET velmora)
  add_test(NAME talk.video_windows
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/talk_video_windows.py
      $<TARGET_FILE:vsession> ${PROJECT_SOURCE_DIR} ${VELMORA_TALK_PACKAGE} $<TARGET_FILE_DIR:velmora>/../..)
  set_tests_properties(talk.video_windows PROPERTIES TIMEOUT 600
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1;ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
endif()
