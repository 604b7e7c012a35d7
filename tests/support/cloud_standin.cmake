# The cloud model services' stand-in, a library the cloud and connection-test tests link.
add_library(quorvane_cloud_standin STATIC ${CMAKE_CURRENT_LIST_DIR}/cloud_standin.cpp)
target_link_libraries(quorvane_cloud_standin
  PUBLIC quorvane_test_support GTest::gtest PRIVATE quorvane_warnings)
