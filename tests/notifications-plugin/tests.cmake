# The notification service: the records, the ISO 8601 reader and the back
# end's logic without a bus; the show path against a notification daemon on
# the private session bus (python3-dbusmock, and a daemon of the test's own
# that holds its answers); and the command surface called from a page.
set(notifications_plugin_test_dir ${CMAKE_CURRENT_SOURCE_DIR}/notifications-plugin)
zentrova_test(notifications_plugin_unit_tests LABEL unit
  SOURCES ${notifications_plugin_test_dir}/records_test.cpp ${notifications_plugin_test_dir}/date_time_test.cpp
    ${notifications_plugin_test_dir}/desktop_test.cpp
  LIBS notifications::plugin PkgConfig::GIO)
zentrova_test(notifications_plugin_bus_tests LABEL bus WHOLE
  SOURCES ${notifications_plugin_test_dir}/bus/show_path_test.cpp
  LIBS notifications::plugin platform::process PkgConfig::GIO)
zentrova_test(notifications_plugin_e2e_tests LABEL e2e WHOLE TIMEOUT 300
  SOURCES ${notifications_plugin_test_dir}/e2e/commands_test.cpp
  LIBS notifications::plugin platform::process PkgConfig::GIO PkgConfig::BROTLI)
