# Tests of the desktop application, one folder per folder of src/. A folder's
# unit tests link the one library they test; the tests that drive the whole
# program in a real window shell (gui/, e2e/ and the fixtures of support/)
# link zentrova::app.
set(ZENTROVA_APP_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
set(ZENTROVA_FAKE_CLI ${PROJECT_SOURCE_DIR}/tests/support/fake_cli/fake-cli)
find_program(ZENTROVA_FIXTURE_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

# zentrova_app_test(<target> <zentrova_test arguments>): a test with the
# application's fixtures (tests/app/support) on its include path.
function(zentrova_app_test target)
  zentrova_test(${target} ${ARGN})
  target_include_directories(${target} PRIVATE ${ZENTROVA_APP_TEST_DIR}/support)
endfunction()

foreach(folder context profiles tunnel discovery runtime connection operations core window_chrome
    gateway_windows native_browser desktop_node quickchat keep_awake updater notify main_window tray app)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${folder}/tests.cmake)
    include(${CMAKE_CURRENT_LIST_DIR}/${folder}/tests.cmake)
  endif()
endforeach()
