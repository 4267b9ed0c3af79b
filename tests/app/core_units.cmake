# What the application core offers other subsystems: deep links,
# the callbacks, and the blocking tasks with real child processes.
file(GLOB app_core_units_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/core_units/*.cpp)
zentrova_test(app_core_units_tests LABEL unit SOURCES ${app_core_units_test_sources}
  LIBS zentrova_app_core_units)

# The same inside a real application under Xvfb: links reaching the
# main page as Gateway notices, the runtime dialog, and the blocking tasks
# finding their managed state.
zentrova_test(app_core_units_gui_tests LABEL gui WHOLE TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_units/gui/app_handle_test.cpp
  LIBS zentrova_app_core_units PkgConfig::BROTLI PkgConfig::GTK3)
