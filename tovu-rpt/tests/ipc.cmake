# One side of a command socket run as another user (the peer-user checks of
# a server or client that is no root).
add_executable(ipc_as_user ${CMAKE_CURRENT_LIST_DIR}/fixtures/ipc_as_user.cpp)
target_link_libraries(ipc_as_user PRIVATE tovu)
if(TARGET ipc_test)
  add_dependencies(ipc_test ipc_as_user)
  target_compile_definitions(ipc_test PRIVATE IPC_AS_USER_PATH="$<TARGET_FILE:ipc_as_user>")
endif()
