# The native window chrome: its pure parts, and the title bar in a real web
# view under a window manager (focus, maximize and minimize need one), with a
# fake Gateway serving dashboards. Screenshots of the title bar land in
# ${CMAKE_BINARY_DIR}/artifacts/window-chrome.
zentrova_test(app_chrome_unit_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chrome_units_test.cpp LIBS zentrova::window_chrome)

zentrova_app_test(app_chrome_window_tests LABEL gui WM TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui/chrome_window_test.cpp
  LIBS zentrova::app fake_gateway PkgConfig::GTK3)
target_compile_definitions(app_chrome_window_tests PRIVATE ZENTROVA_ARTIFACT_DIR="${CMAKE_BINARY_DIR}/artifacts")
