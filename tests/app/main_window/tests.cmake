# The main window: the connection view, the monitor's rules and the settings
# routes on their own; and in the real window shell the window itself, its
# routes, remote opening (direct and over SSH), the Primary Gateway, the
# navigation policy, the local-Gateway monitor and the main page, with a fake
# Gateway serving dashboards. Screenshots of the main page land in
# ${CMAKE_BINARY_DIR}/artifacts/main-page.
file(GLOB app_main_window_unit_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
zentrova_test(app_main_window_unit_tests LABEL unit SOURCES ${app_main_window_unit_sources}
  LIBS zentrova::main_window)

zentrova_app_test(app_main_window_tests LABEL gui TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui/main_window_test.cpp LIBS zentrova::app PkgConfig::GTK3)
target_compile_definitions(app_main_window_tests PRIVATE FAKE_CLI_PATH="${ZENTROVA_FAKE_CLI}")

zentrova_app_test(app_routes_tests LABEL gui TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/routes/routes_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/routes/gateways_panel_test.cpp
  LIBS zentrova::app fake_gateway PkgConfig::GTK3)

foreach(remote remote_opening ssh_remote)
  zentrova_app_test(app_${remote}_tests LABEL gui TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote/${remote}_test.cpp LIBS zentrova::app fake_gateway PkgConfig::GTK3)
  target_include_directories(app_${remote}_tests PRIVATE ${ZENTROVA_APP_TEST_DIR}/tunnel)
endforeach()

zentrova_app_test(app_primary_gateway_tests LABEL gui TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/primary_gateway/primary_gateway_test.cpp
  LIBS zentrova::app fake_gateway PkgConfig::GTK3)

zentrova_app_test(app_navigation_policy_tests LABEL gui TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/navigation_policy/navigation_policy_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/navigation_policy/desktop_routes_test.cpp
  LIBS zentrova::app fake_gateway PkgConfig::GTK3)

# The monitor needs a window manager for the main window's focus.
zentrova_app_test(app_monitor_tests LABEL gui WM TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/monitor/monitor_test.cpp
  LIBS zentrova::app fake_gateway PkgConfig::GTK3)
target_compile_definitions(app_monitor_tests PRIVATE FAKE_CLI_PATH="${ZENTROVA_FAKE_CLI}")

zentrova_app_test(app_main_page_tests LABEL gui TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_page/main_page_test.cpp LIBS zentrova::app PkgConfig::GTK3)
target_compile_definitions(app_main_page_tests PRIVATE ZENTROVA_ARTIFACT_DIR="${CMAKE_BINARY_DIR}/artifacts")
