# The program: deep links and the blocking tasks with real child processes;
# inside a real application under Xvfb the same reaching the main page, the
# command table, the tray's actions and the service and installation
# operations (their bodies on a worker thread against the fake CLI and staged
# runtime fixtures); and the program itself end to end.
file(GLOB app_units_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
zentrova_app_test(app_units_tests LABEL unit SOURCES ${app_units_test_sources} LIBS zentrova::app)

zentrova_app_test(app_handle_gui_tests LABEL gui WHOLE TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui/app_handle_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gui/desktop_node_standin_test.cpp
  LIBS zentrova::app PkgConfig::BROTLI PkgConfig::GTK3)

zentrova_app_test(app_dispatcher_tests LABEL gui TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui/dispatcher_test.cpp LIBS zentrova::app PkgConfig::GTK3)

zentrova_app_test(app_tray_actions_tests LABEL gui TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray/tray_actions_test.cpp
  LIBS zentrova::app PkgConfig::GTK3 PkgConfig::X11)

zentrova_app_test(app_service_operations_tests LABEL gui TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_operations/service_operations_test.cpp
  LIBS zentrova::app PkgConfig::GTK3)
target_include_directories(app_service_operations_tests PRIVATE ${ZENTROVA_APP_TEST_DIR}/runtime/packaged)
target_compile_definitions(app_service_operations_tests PRIVATE
  FAKE_CLI_PATH="${ZENTROVA_FAKE_CLI}"
  RUNTIME_FIXTURE_PYTHON="${ZENTROVA_FIXTURE_PYTHON}"
  RUNTIME_FIXTURE_PATH="${PROJECT_SOURCE_DIR}/tests/support/runtime_fixture/make-runtime-fixture")

add_executable(zentrova-desktop-under-test ${CMAKE_CURRENT_LIST_DIR}/e2e/program_under_test.cpp)
target_link_libraries(zentrova-desktop-under-test PRIVATE zentrova::app PkgConfig::GTK3 zentrova_warnings)
zentrova_app_test(app_program_tests LABEL e2e TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/program_test.cpp LIBS platform fake_gateway)
target_compile_definitions(app_program_tests PRIVATE
  PROGRAM_UNDER_TEST="$<TARGET_FILE:zentrova-desktop-under-test>"
  FAKE_CLI_PATH="${ZENTROVA_FAKE_CLI}")
add_dependencies(app_program_tests zentrova-desktop-under-test)

# The program on everyday roads: a dashboard link over the local dashboard,
# the quit signals with an SSH tunnel (sshd on loopback) and the idle watchdog.
zentrova_app_test(app_program_road_tests LABEL e2e TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/program_road_test.cpp LIBS platform fake_gateway)
target_include_directories(app_program_road_tests PRIVATE ${ZENTROVA_APP_TEST_DIR}/tunnel)
target_compile_definitions(app_program_road_tests PRIVATE
  PROGRAM_UNDER_TEST="$<TARGET_FILE:zentrova-desktop-under-test>"
  FAKE_CLI_PATH="${ZENTROVA_FAKE_CLI}")
add_dependencies(app_program_road_tests zentrova-desktop-under-test)

# The program quitting with a remote Gateway connected (from the tray, through
# a tray host on the session bus, and on SIGTERM) and with Gateway window work
# that never ends.
zentrova_app_test(app_quit_road_tests LABEL e2e TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/quit_road_test.cpp LIBS platform fake_gateway PkgConfig::GIO)
target_compile_definitions(app_quit_road_tests PRIVATE
  PROGRAM_UNDER_TEST="$<TARGET_FILE:zentrova-desktop-under-test>")
add_dependencies(app_quit_road_tests zentrova-desktop-under-test)

# Hub links opened while the program runs, with and without a dashboard.
zentrova_app_test(app_hub_link_road_tests LABEL e2e TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/hub_link_road_test.cpp LIBS platform fake_gateway)
target_compile_definitions(app_hub_link_road_tests PRIVATE
  PROGRAM_UNDER_TEST="$<TARGET_FILE:zentrova-desktop-under-test>"
  FAKE_CLI_PATH="${ZENTROVA_FAKE_CLI}")
add_dependencies(app_hub_link_road_tests zentrova-desktop-under-test)

# The program's threads on two processors and on a machine that reports
# sixty-four, which a preloaded library built without the sanitizers tells
# it.
add_library(reported-processors SHARED ${CMAKE_CURRENT_LIST_DIR}/e2e/reported_processors.c)
target_compile_options(reported-processors PRIVATE -fno-sanitize=all)
target_link_options(reported-processors PRIVATE -fno-sanitize=all)
zentrova_app_test(app_thread_count_road_tests LABEL e2e TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/thread_count_road_test.cpp LIBS platform)
target_compile_definitions(app_thread_count_road_tests PRIVATE
  PROGRAM_UNDER_TEST="$<TARGET_FILE:zentrova-desktop-under-test>"
  REPORTED_PROCESSORS_LIBRARY="$<TARGET_FILE:reported-processors>")
add_dependencies(app_thread_count_road_tests zentrova-desktop-under-test reported-processors)

# A remote dashboard that floods the program with Gateway actions at once.
zentrova_app_test(app_dashboard_flood_tests LABEL e2e TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/dashboard_flood_test.cpp LIBS platform fake_gateway)
target_compile_definitions(app_dashboard_flood_tests PRIVATE
  PROGRAM_UNDER_TEST="$<TARGET_FILE:zentrova-desktop-under-test>")
add_dependencies(app_dashboard_flood_tests zentrova-desktop-under-test)

# `make run` on a fresh machine: the Makefile's run recipe (so the program
# under test is make) starts the test build of the program with the
# development CLI, and the first run reaches the development Gateway.
find_program(ZENTROVA_GNU_MAKE make REQUIRED)
zentrova_app_test(app_make_run_road_tests LABEL e2e TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/make_run_road_test.cpp LIBS platform)
target_compile_definitions(app_make_run_road_tests PRIVATE
  PROGRAM_UNDER_TEST="${ZENTROVA_GNU_MAKE}"
  ZENTROVA_GNU_MAKE="${ZENTROVA_GNU_MAKE}"
  DESKTOP_UNDER_TEST="$<TARGET_FILE:zentrova-desktop-under-test>"
  DEV_CLI_PATH="$<TARGET_FILE:zentrova-cli>")
add_dependencies(app_make_run_road_tests zentrova-desktop-under-test zentrova-cli fake-gateway)
