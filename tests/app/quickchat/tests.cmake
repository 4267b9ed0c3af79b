# Quick Chat: its rules without a display (placement, renderer session,
# shortcut parsing, preference files and the ordered shortcut change on a
# test back end, agent entries, the widget URL rule and the widget sync on a
# recording host), the agents and the send against the fake Gateway, and
# the window, its page and the global shortcut in the real window shell
# under Xvfb, pressed with xdotool.
zentrova_test(quickchat_unit_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/quickchat_rules_test.cpp ${CMAKE_CURRENT_LIST_DIR}/quickchat_agents_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/quickchat_history_test.cpp ${CMAKE_CURRENT_LIST_DIR}/quickchat_send_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/quickchat_widgets_test.cpp
  LIBS zentrova::quickchat fake_gateway)

zentrova_app_test(quickchat_gui_tests LABEL gui TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui/quickchat_window_test.cpp LIBS zentrova::app PkgConfig::GTK3)

# The window's placement on a display of two monitors: an X server on the
# dummy video driver (test-env --heads), since Xvfb has a single output.
pkg_check_modules(XRANDR REQUIRED IMPORTED_TARGET xrandr)
zentrova_app_test(quickchat_monitor_tests LABEL gui WHOLE TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui/quickchat_monitors_test.cpp LIBS zentrova::app PkgConfig::GTK3 PkgConfig::X11
    PkgConfig::XRANDR)
set_tests_properties(quickchat_monitor_tests PROPERTIES ENVIRONMENT ZENTROVA_TEST_HEADS=1)

# The page against the fake Gateway, with a window manager so that typed keys
# reach the focused window; its screenshots go to <build>/artifacts.
zentrova_app_test(quickchat_page_tests LABEL gui WM TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui/quickchat_page_test.cpp LIBS zentrova::app fake_gateway PkgConfig::GTK3)
target_compile_definitions(quickchat_page_tests PRIVATE ZENTROVA_ARTIFACT_DIR="${CMAKE_BINARY_DIR}/artifacts")
