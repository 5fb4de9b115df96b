# A stand-in plug-in for the ABI view tests: a shared object built without the
# framework, which reaches framework futures through their packed tables only.
add_library(xapi_peer SHARED ${CMAKE_CURRENT_LIST_DIR}/xapi_peer.cpp)
target_include_directories(xapi_peer PRIVATE ${PROJECT_SOURCE_DIR})
target_link_options(xapi_peer PRIVATE -Wl,-Bsymbolic)
if(TARGET xapi_test)
  add_dependencies(xapi_test xapi_peer)
  target_compile_definitions(xapi_test PRIVATE XAPI_PEER_PATH="$<TARGET_FILE:xapi_peer>")
  target_link_libraries(xapi_test PRIVATE ${CMAKE_DL_LIBS})
endif()
