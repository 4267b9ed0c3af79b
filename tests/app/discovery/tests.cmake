# Gateway discovery: reading resolved services into listed Gateways.
file(GLOB discovery_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
zentrova_test(discovery_tests LABEL unit SOURCES ${discovery_test_sources} LIBS zentrova::discovery)

# The page's command in a real window shell, with a browser that is slow to start.
zentrova_app_test(discovery_gui_tests LABEL gui TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui/discover_command_test.cpp LIBS zentrova::app PkgConfig::GTK3)
