# The local-Gateway monitor: its pure rules without a display, and the
# monitor itself in the real window shell against the fake CLI, with a fake
# Gateway serving the dashboard and a window manager for the main window's
# focus.
if(TARGET zentrova_app_core)
  zentrova_test(app_monitor_rules_tests LABEL unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/monitor/monitor_rules_test.cpp LIBS zentrova_app_core_units)
  if(TARGET fake_gateway)
    zentrova_test(app_monitor_tests LABEL gui WM TIMEOUT 300
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/monitor/monitor_test.cpp
      LIBS zentrova_app_core fake_gateway PkgConfig::GTK3)
    target_compile_definitions(app_monitor_tests PRIVATE
      FAKE_CLI_PATH="${PROJECT_SOURCE_DIR}/tests/support/fake_cli/fake-cli")
  endif()
endif()
