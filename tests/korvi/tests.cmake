# korvi: logic without a display, and one GUI binary whose cases share one
# application (WebKit's processes are expensive to start).
zentrova_test(korvi_unit_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/korvi/permissions_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/korvi/assets_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/korvi/state_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/korvi/main_thread_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/korvi/glib_test.cpp
  LIBS korvi::korvi PkgConfig::BROTLI)
# A process of its own: it measures the heap, which no other test's threads
# may touch meanwhile.
zentrova_test(korvi_memory_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/korvi/page_event_memory_test.cpp
  LIBS korvi::korvi)
zentrova_test(korvi_gui_tests LABEL gui WHOLE TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/korvi/gui/shell_test.cpp
  LIBS korvi::korvi PkgConfig::BROTLI)

# Window-manager behaviour (focus, maximize, minimize) needs openbox.
zentrova_test(korvi_wm_tests LABEL gui WHOLE WM
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/korvi/wm/window_manager_test.cpp
  LIBS korvi::korvi)

# The program name that windows carry to the desktop, on X11 and on Wayland
# (a headless weston of the case's own): one process per case, since each
# starts GTK on a display of its own.
zentrova_test(korvi_program_name_tests LABEL gui
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/korvi/identity/program_name_test.cpp
  LIBS korvi::korvi platform::process PkgConfig::X11)
