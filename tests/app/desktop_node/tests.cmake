# The desktop node: its children as real processes (shell scripts, the fake
# CLI, the development CLI), its launch steps and its run loop.
file(GLOB desktop_node_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
zentrova_test(desktop_node_tests LABEL unit SOURCES ${desktop_node_test_sources}
  LIBS zentrova::desktop_node platform)
target_compile_definitions(desktop_node_tests PRIVATE
  FAKE_CLI_PATH="${ZENTROVA_FAKE_CLI}"
  DEV_CLI_PATH="$<TARGET_FILE:zentrova-cli>")
add_dependencies(desktop_node_tests zentrova-cli)
