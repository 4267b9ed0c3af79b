# The desktop node: its children as real processes (shell scripts, the fake
# CLI, the development CLI), its launch steps and its run loop.
file(GLOB desktop_node_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
zentrova_test(desktop_node_tests LABEL unit SOURCES ${desktop_node_test_sources}
  LIBS zentrova::desktop_node platform)
target_compile_definitions(desktop_node_tests PRIVATE
  FAKE_CLI_PATH="${ZENTROVA_FAKE_CLI}"
  DEV_CLI_PATH="$<TARGET_FILE:zentrova-cli>")
add_dependencies(desktop_node_tests zentrova-cli)

# The desktop bridge on a private session bus of the test's own, and the
# device-settings requests against a page of the fake Gateway, in an app
# whose main loop turns under Xvfb ("open" runs the main window's own step).
zentrova_test(desktop_bridge_gui_tests LABEL gui TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge/desktop_bridge_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bridge/device_settings_test.cpp
  LIBS zentrova::desktop_node zentrova::main_window platform fake_gateway)
