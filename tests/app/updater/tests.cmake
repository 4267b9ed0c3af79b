# The application's update runs in the real window shell under Xvfb, against
# the loopback HTTP server and minisign keys of the updater service's tests,
# with the tray's test back end recording the update item.
zentrova_app_test(app_updater_tests LABEL gui TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui/update_flow_test.cpp
  LIBS zentrova::app updater_plugin_test_support platform::crypto PkgConfig::GTK3)
# The notices of an update run as the desktop shows them, with
# python3-dbusmock's notification daemon on the private session bus.
zentrova_app_test(app_updater_e2e_tests LABEL e2e TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/update_notice_test.cpp
  LIBS zentrova::app updater_plugin_test_support platform::process PkgConfig::GIO)
