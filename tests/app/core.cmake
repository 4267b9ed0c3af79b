# The application core: the program itself end to end, and the dispatcher
# in a real web view.
if(TARGET zentrova_app_core)
  add_executable(zentrova-desktop-under-test ${CMAKE_CURRENT_LIST_DIR}/core/program_under_test.cpp)
  target_link_libraries(zentrova-desktop-under-test PRIVATE zentrova_app_core PkgConfig::GTK3 zentrova_warnings)

  zentrova_test(app_core_program_tests LABEL e2e TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/e2e/program_test.cpp LIBS platform fake_gateway)
  target_compile_definitions(app_core_program_tests PRIVATE
    PROGRAM_UNDER_TEST="$<TARGET_FILE:zentrova-desktop-under-test>"
    FAKE_CLI_PATH="${PROJECT_SOURCE_DIR}/tests/support/fake_cli/fake-cli")
  add_dependencies(app_core_program_tests zentrova-desktop-under-test)
endif()

if(TARGET zentrova_app_core)
  zentrova_test(app_core_dispatcher_tests LABEL gui TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/gui/dispatcher_test.cpp LIBS zentrova_app_core PkgConfig::GTK3)
endif()

if(TARGET zentrova_app_core)
  zentrova_test(app_core_main_window_tests LABEL gui TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/main_window/main_window_test.cpp LIBS zentrova_app_core PkgConfig::GTK3)
  target_compile_definitions(app_core_main_window_tests PRIVATE
    FAKE_CLI_PATH="${PROJECT_SOURCE_DIR}/tests/support/fake_cli/fake-cli")
endif()

if(TARGET zentrova_app_core AND TARGET fake_gateway)
  zentrova_test(app_core_remote_tests LABEL gui TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/remote/remote_opening_test.cpp
    LIBS zentrova_app_core fake_gateway PkgConfig::GTK3)
endif()

if(TARGET zentrova_app_core AND TARGET fake_gateway)
  zentrova_test(app_core_ssh_remote_tests LABEL gui TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/core/remote/ssh_remote_test.cpp
    LIBS zentrova_app_core fake_gateway PkgConfig::GTK3)
endif()
