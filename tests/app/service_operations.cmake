# The service and installation operations in the real window shell: the
# bodies run on a worker thread against the fake CLI, a test runtime that
# hands every call to it, and staged runtime fixtures, while the test turns
# the main loop.
if(TARGET zentrova_app_core)
  if(NOT ZENTROVA_FIXTURE_PYTHON)
    set(ZENTROVA_FIXTURE_PYTHON python3)
  endif()
  file(GLOB app_service_operations_test_sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_LIST_DIR}/core/service_operations/*.cpp)
  zentrova_test(app_service_operations_tests LABEL gui TIMEOUT 300
    SOURCES ${app_service_operations_test_sources} LIBS zentrova_app_core PkgConfig::GTK3)
  target_include_directories(app_service_operations_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/packaged_runtime)
  target_compile_definitions(app_service_operations_tests PRIVATE
    FAKE_CLI_PATH="${PROJECT_SOURCE_DIR}/tests/support/fake_cli/fake-cli"
    RUNTIME_FIXTURE_PYTHON="${ZENTROVA_FIXTURE_PYTHON}"
    RUNTIME_FIXTURE_PATH="${PROJECT_SOURCE_DIR}/tests/support/runtime_fixture/make-runtime-fixture")
endif()
