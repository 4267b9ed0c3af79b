# korvi services: pure logic and files without a display; the global shortcut,
# dialogs and the whole service list of the program under Xvfb; window state
# under a window manager; the single instance on the private session bus.
set(korvi_services_test_dir ${CMAKE_CURRENT_SOURCE_DIR}/korvi-services)
zentrova_test(korvi_services_unit_tests LABEL unit
  SOURCES ${korvi_services_test_dir}/accelerator_test.cpp ${korvi_services_test_dir}/desktop_entries_test.cpp
    ${korvi_services_test_dir}/window_state_test.cpp ${korvi_services_test_dir}/tray_test.cpp
    ${korvi_services_test_dir}/dialogs_opener_process_test.cpp
  LIBS korvi::services)
zentrova_test(korvi_services_gui_tests LABEL gui WHOLE
  SOURCES ${korvi_services_test_dir}/gui/global_shortcut_test.cpp ${korvi_services_test_dir}/gui/dialogs_gui_test.cpp
    ${korvi_services_test_dir}/gui/service_order_test.cpp
  LIBS korvi::services PkgConfig::X11)
# Window placement needs a window manager.
zentrova_test(korvi_services_wm_tests LABEL gui WHOLE WM
  SOURCES ${korvi_services_test_dir}/gui/window_state_gui_test.cpp
  LIBS korvi::services)
# The single instance: this binary is the first instance, the helper a later start.
add_executable(korvi_services_instance_helper ${korvi_services_test_dir}/helpers/instance_helper.cpp)
target_link_libraries(korvi_services_instance_helper PRIVATE korvi::services zentrova_warnings)
zentrova_test(korvi_services_bus_tests LABEL bus WHOLE
  SOURCES ${korvi_services_test_dir}/bus/single_instance_test.cpp
  LIBS korvi::services)
target_compile_definitions(korvi_services_bus_tests PRIVATE
  KORVI_INSTANCE_HELPER="$<TARGET_FILE:korvi_services_instance_helper>")
add_dependencies(korvi_services_bus_tests korvi_services_instance_helper)
# The real AppIndicator library needs a display and a session bus.
zentrova_test(korvi_services_e2e_tests LABEL e2e WHOLE
  SOURCES ${korvi_services_test_dir}/e2e/appindicator_test.cpp ${korvi_services_test_dir}/e2e/services_app_test.cpp
  LIBS korvi::services)
target_compile_definitions(korvi_services_e2e_tests PRIVATE
  KORVI_INSTANCE_HELPER="$<TARGET_FILE:korvi_services_instance_helper>")
add_dependencies(korvi_services_e2e_tests korvi_services_instance_helper)
