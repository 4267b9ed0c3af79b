# The native browser: its rules without a display (the request messages and
# tab records, the registry's lookups, how a tab's record follows its view,
# the inspection call, presentation bounds, external links, the download's
# file steps, the tab layer's clipping and rounding, the load reports and the
# bridge's scripts), and in the real window shell under Xvfb, in one process
# that shares one application, a dashboard served by the fake Gateway
# bridged into window "main", web-view work on the main thread with its
# answer, the tab layer with a screenshot of a tab at its rectangle (saved
# under ${CMAKE_BINARY_DIR}/artifacts/native-browser), the signal wiring of a
# tab's view, and every request the dashboard can make of its tabs, with
# snapshots, inspection and downloads through the shell's save-dialog seam,
# and the Chrome setup's jobs and failures against the fake CLI.
file(GLOB native_browser_unit_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
zentrova_test(native_browser_unit_tests LABEL unit SOURCES ${native_browser_unit_sources}
  LIBS zentrova::native_browser)

zentrova_app_test(native_browser_gui_tests LABEL gui WHOLE TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui/native_browser_gui_test.cpp
  LIBS zentrova::app fake_gateway PkgConfig::GTK3)
target_compile_definitions(native_browser_gui_tests PRIVATE ZENTROVA_ARTIFACT_DIR="${CMAKE_BINARY_DIR}/artifacts"
  FAKE_CLI_PATH="${ZENTROVA_FAKE_CLI}")

# The program itself, with a remote dashboard that asks for far more Chrome
# setups at once than the program has blocking threads, against the fake
# CLI whose setup runs wait for the test.
zentrova_app_test(native_browser_program_tests LABEL e2e TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/chrome_setup_flood_test.cpp LIBS platform fake_gateway)
target_include_directories(native_browser_program_tests PRIVATE ${ZENTROVA_APP_TEST_DIR}/app/e2e)
# The setup runs only a CLI of the program's own version.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/context/app_context.hpp app_version_line REGEX "app_version_text = \"")
string(REGEX REPLACE ".*app_version_text = \"([^\"]+)\".*" "\\1" app_version "${app_version_line}")
target_compile_definitions(native_browser_program_tests PRIVATE
  PROGRAM_UNDER_TEST="$<TARGET_FILE:zentrova-desktop-under-test>"
  FAKE_CLI_PATH="${ZENTROVA_FAKE_CLI}"
  APP_VERSION="${app_version}")
add_dependencies(native_browser_program_tests zentrova-desktop-under-test)
