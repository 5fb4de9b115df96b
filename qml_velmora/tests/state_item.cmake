# The item tests wait with QSignalSpy and check the models with
# QAbstractItemModelTester.
find_package(Qt5 5.15 REQUIRED COMPONENTS Test)
foreach(t state_item_test state_model_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE Qt5::Test)
  endif()
endforeach()
