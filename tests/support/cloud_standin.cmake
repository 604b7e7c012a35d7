#The cloud model services' stand-in, a library the cloud and connection-test tests link.
add_library(quorvane_cloud_standin STATIC ${CMAKE_CURRENT_LIST_DIR} / cloud_standin.cpp)
    target_include_directories(quorvane_cloud_standin PUBLIC ${CMAKE_CURRENT_LIST_DIR})
        target_link_libraries(quorvane_cloud_standin PUBLIC PkgConfig::HTTPLIB GTest::gtest
                                  Threads::Threads PRIVATE quorvane_warnings)
