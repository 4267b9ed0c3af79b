# The tray: its decisions on their own, the menu and the global shortcut in
# the real window shell under Xvfb (a real shortcut on the test display), the
# menu on the real AppIndicator library with a private session bus, and the
# program's icon with and without a tray host on that bus (without one, its
# fallback icon docks in an old-style tray on the test display).
zentrova_test(app_tray_unit_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_rules_test.cpp LIBS zentrova::tray)

zentrova_app_test(app_tray_tests LABEL gui TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui/tray_menu_test.cpp ${CMAKE_CURRENT_LIST_DIR}/gui/tray_shortcut_test.cpp
  LIBS zentrova::app PkgConfig::GTK3 PkgConfig::X11)

zentrova_app_test(app_tray_appindicator_tests LABEL e2e TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/appindicator_test.cpp LIBS zentrova::app PkgConfig::GTK3)

zentrova_test(app_tray_host_tests LABEL e2e TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/tray_host_test.cpp LIBS platform PkgConfig::GIO PkgConfig::X11)
target_compile_definitions(app_tray_host_tests PRIVATE PROGRAM_PATH="$<TARGET_FILE:zentrova-desktop>")
add_dependencies(app_tray_host_tests zentrova-desktop)
