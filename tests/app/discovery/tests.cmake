# Gateway discovery: reading resolved services into listed Gateways.
file(GLOB discovery_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
zentrova_test(discovery_tests LABEL unit SOURCES ${discovery_test_sources} LIBS zentrova::discovery)
