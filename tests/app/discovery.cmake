# Tests of Gateway discovery: reading resolved services into listed Gateways.
file(GLOB discovery_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/discovery/*.cpp)
zentrova_test(discovery_tests LABEL unit SOURCES ${discovery_test_sources} LIBS zentrova_discovery)
