# The Gateway windows: the registry's rules, the snapshot and the guard's
# decisions without a display; documents, notices, the page scripts and the
# guard in real web views under Xvfb, with a loopback server for dashboards.
# Screenshots land in ${CMAKE_BINARY_DIR}/artifacts/gateway-windows.
zentrova_test(app_gateway_windows_unit_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_test.cpp ${CMAKE_CURRENT_LIST_DIR}/page_messages_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/flows_test.cpp ${CMAKE_CURRENT_LIST_DIR}/page_actions_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/main_thread_steps_test.cpp
  LIBS zentrova::gateway_windows)

zentrova_app_test(app_gateway_windows_gui_tests LABEL gui TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui/documents_test.cpp ${CMAKE_CURRENT_LIST_DIR}/gui/window_pages_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gui/window_flows_test.cpp
  LIBS zentrova::gateway_windows fake_gateway PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::SODIUM)
target_compile_definitions(app_gateway_windows_gui_tests PRIVATE ZENTROVA_ARTIFACT_DIR="${CMAKE_BINARY_DIR}/artifacts")
# The connection as a live remote connection leaves it, for signing.
target_include_directories(app_gateway_windows_gui_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/gui
  ${CMAKE_CURRENT_LIST_DIR}/../connection/native_auth)

# The saved-Gateway requests, the Gateways manager and its page, the Gateways
# menus and hub links: their rules without a display, and in the real shell
# with the app's dispatcher. Screenshots of the Gateways page land in
# ${CMAKE_BINARY_DIR}/artifacts/gateways-page.
zentrova_test(app_gateway_manager_unit_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/manager_rules_test.cpp
  LIBS zentrova::gateway_windows)
zentrova_app_test(app_gateway_manager_gui_tests LABEL gui TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui/profile_requests_test.cpp ${CMAKE_CURRENT_LIST_DIR}/gui/gateways_page_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gui/menus_and_links_test.cpp
  LIBS zentrova::app fake_gateway PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::SODIUM)
target_compile_definitions(app_gateway_manager_gui_tests PRIVATE ZENTROVA_ARTIFACT_DIR="${CMAKE_BINARY_DIR}/artifacts")
target_include_directories(app_gateway_manager_gui_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/gui)

# The program end to end: a remote dashboard that posts Gateway actions on
# every load it receives.
zentrova_app_test(app_gateway_windows_e2e_tests LABEL e2e TIMEOUT 600
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/dashboard_actions_test.cpp LIBS platform fake_gateway)
target_include_directories(app_gateway_windows_e2e_tests PRIVATE ${ZENTROVA_APP_TEST_DIR}/app/e2e)
target_compile_definitions(app_gateway_windows_e2e_tests PRIVATE
  PROGRAM_UNDER_TEST="$<TARGET_FILE:zentrova-desktop-under-test>")
add_dependencies(app_gateway_windows_e2e_tests zentrova-desktop-under-test)
