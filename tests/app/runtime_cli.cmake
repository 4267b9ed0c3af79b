# Tests of runtime and CLI management, against the scriptable fake CLI of
# tests/support/fake_cli and, for our own CLI, the development Gateway.
set(ZENTROVA_FAKE_CLI ${PROJECT_SOURCE_DIR}/tests/support/fake_cli/fake-cli)
file(GLOB app_runtime_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/runtime/*_test.cpp)
list(FILTER app_runtime_test_sources EXCLUDE REGEX "zentrova_cli_test\\.cpp$")
zentrova_test(app_runtime_tests LABEL unit TIMEOUT 300 SOURCES ${app_runtime_test_sources} LIBS zentrova_runtime_cli)
target_include_directories(app_runtime_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/runtime)
target_compile_definitions(app_runtime_tests PRIVATE FAKE_CLI_PATH="${ZENTROVA_FAKE_CLI}")

if(TARGET zentrova-cli AND TARGET fake-gateway)
  add_dependencies(zentrova-cli fake-gateway)
  zentrova_test(app_zentrova_cli_tests LABEL unit TIMEOUT 300 SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime/zentrova_cli_test.cpp
    LIBS zentrova_runtime_cli)
  target_include_directories(app_zentrova_cli_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/runtime)
  target_compile_definitions(app_zentrova_cli_tests PRIVATE
    FAKE_CLI_PATH="${ZENTROVA_FAKE_CLI}"
    ZENTROVA_CLI_PATH="$<TARGET_FILE:zentrova-cli>"
    FAKE_GATEWAY_PATH="$<TARGET_FILE:fake-gateway>")
  add_dependencies(app_zentrova_cli_tests zentrova-cli fake-gateway)
endif()
