# Tests of the Gateway connection, against the fake Gateway.
file(GLOB connection_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/connection/*_test.cpp)
if(TARGET zentrova_connection AND TARGET fake_gateway)
  zentrova_test(connection_tests LABEL unit SOURCES ${connection_test_sources}
    LIBS zentrova_connection fake_gateway)
  target_include_directories(connection_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/connection)
endif()
