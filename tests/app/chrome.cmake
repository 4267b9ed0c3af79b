# The native window chrome: its pure parts, and the title bar in a real web
# view under a window manager (focus, maximize and minimize need one), with a
# fake Gateway serving dashboards. Screenshots of the title bar land in
# ${CMAKE_BINARY_DIR}/artifacts/window-chrome.
if(TARGET zentrova_app_core)
  zentrova_test(app_chrome_unit_tests LABEL unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/chrome/chrome_units_test.cpp LIBS zentrova_app_core_units)
endif()

if(TARGET zentrova_app_core AND TARGET fake_gateway)
  zentrova_test(app_chrome_window_tests LABEL gui WM TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/chrome/chrome_window_test.cpp
    LIBS zentrova_app_core fake_gateway PkgConfig::GTK3)
  target_compile_definitions(app_chrome_window_tests PRIVATE ZENTROVA_ARTIFACT_DIR="${CMAKE_BINARY_DIR}/artifacts")
endif()
