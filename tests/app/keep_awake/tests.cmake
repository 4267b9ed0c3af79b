# Keep-awake: the pure parts of idle inhibition; idle inhibition and the
# worker against our dbusmock stand-ins of the GNOME session manager and the
# desktop portal on the private session bus; and the tray's item with the
# real worker in the window shell.
set(keep_awake_test_dir ${CMAKE_CURRENT_LIST_DIR})
zentrova_test(app_keep_awake_tests LABEL unit
  SOURCES ${keep_awake_test_dir}/keep_awake_platform_test.cpp LIBS zentrova::keep_awake)

zentrova_test(app_keep_awake_bus_tests LABEL bus
  SOURCES ${keep_awake_test_dir}/bus/idle_inhibition_test.cpp ${keep_awake_test_dir}/bus/keep_awake_worker_test.cpp
  LIBS zentrova::keep_awake)
target_include_directories(app_keep_awake_bus_tests PRIVATE ${keep_awake_test_dir})

zentrova_app_test(app_keep_awake_tray_tests LABEL e2e TIMEOUT 300
  SOURCES ${keep_awake_test_dir}/e2e/keep_awake_tray_test.cpp LIBS zentrova::app PkgConfig::GTK3)
target_include_directories(app_keep_awake_tray_tests PRIVATE ${keep_awake_test_dir})
