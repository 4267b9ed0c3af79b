# Keep-awake and sleep: the pure parts of idle inhibition and the Gateway's
# side of sleep with operations of the test's own; idle inhibition and the
# worker against our dbusmock stand-ins of the GNOME session manager and the
# desktop portal on the private session bus; the logind listener with
# dbusmock's logind on the private system bus and the fake Gateway; and the
# tray's item with the real worker in the window shell.
set(keep_awake_test_dir ${CMAKE_CURRENT_LIST_DIR})
zentrova_test(app_keep_awake_tests LABEL unit
  SOURCES ${keep_awake_test_dir}/keep_awake_platform_test.cpp ${keep_awake_test_dir}/gateway_sleep_test.cpp
  LIBS zentrova::keep_awake)

zentrova_test(app_keep_awake_bus_tests LABEL bus
  SOURCES ${keep_awake_test_dir}/bus/idle_inhibition_test.cpp ${keep_awake_test_dir}/bus/keep_awake_worker_test.cpp
    ${keep_awake_test_dir}/bus/sleep_bridge_test.cpp
  LIBS zentrova::keep_awake fake_gateway)
target_include_directories(app_keep_awake_bus_tests PRIVATE ${keep_awake_test_dir} ${ZENTROVA_APP_TEST_DIR}/connection)

zentrova_app_test(app_keep_awake_tray_tests LABEL e2e TIMEOUT 300
  SOURCES ${keep_awake_test_dir}/e2e/keep_awake_tray_test.cpp LIBS zentrova::app PkgConfig::GTK3)
target_include_directories(app_keep_awake_tray_tests PRIVATE ${keep_awake_test_dir})
