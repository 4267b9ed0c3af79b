# The tray: its decisions on their own, the menu and its actions in the real
# window shell under Xvfb (with a real global shortcut on the test display),
# and the menu on the real AppIndicator library with a private session bus.
if(TARGET zentrova_app_core)
  zentrova_test(app_tray_unit_tests LABEL unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray/tray_rules_test.cpp LIBS zentrova_app_core_units)

  zentrova_test(app_tray_tests LABEL gui TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray/tray_menu_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tray/tray_actions_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tray/tray_shortcut_test.cpp
    LIBS zentrova_app_core PkgConfig::GTK3 PkgConfig::X11)

  zentrova_test(app_tray_appindicator_tests LABEL e2e TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray/appindicator_test.cpp LIBS zentrova_app_core PkgConfig::GTK3)
endif()
