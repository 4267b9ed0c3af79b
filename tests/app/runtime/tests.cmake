# Runtime and CLI management against the scriptable fake CLI of
# tests/support/fake_cli and, for our own CLI, the development Gateway; the
# packaged runtime on small trees that tests/support/runtime_fixture builds
# for each test; and the switch to the packaged runtime.
file(GLOB app_runtime_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
list(FILTER app_runtime_test_sources EXCLUDE REGEX "zentrova_cli_test\\.cpp$")
zentrova_test(app_runtime_tests LABEL unit TIMEOUT 300 SOURCES ${app_runtime_test_sources} LIBS zentrova::runtime)
target_include_directories(app_runtime_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(app_runtime_tests PRIVATE FAKE_CLI_PATH="${ZENTROVA_FAKE_CLI}")

add_dependencies(zentrova-cli fake-gateway)
zentrova_test(app_zentrova_cli_tests LABEL unit TIMEOUT 300 SOURCES ${CMAKE_CURRENT_LIST_DIR}/zentrova_cli_test.cpp
  LIBS zentrova::runtime)
target_include_directories(app_zentrova_cli_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(app_zentrova_cli_tests PRIVATE
  FAKE_CLI_PATH="${ZENTROVA_FAKE_CLI}"
  ZENTROVA_CLI_PATH="$<TARGET_FILE:zentrova-cli>"
  FAKE_GATEWAY_PATH="$<TARGET_FILE:fake-gateway>")
add_dependencies(app_zentrova_cli_tests zentrova-cli fake-gateway)

file(GLOB app_packaged_runtime_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/packaged/*_test.cpp)
zentrova_test(app_packaged_runtime_tests LABEL unit TIMEOUT 300 SOURCES ${app_packaged_runtime_test_sources}
  LIBS zentrova::runtime)
target_include_directories(app_packaged_runtime_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/packaged)
target_compile_definitions(app_packaged_runtime_tests PRIVATE
  RUNTIME_FIXTURE_PYTHON="${ZENTROVA_FIXTURE_PYTHON}"
  RUNTIME_FIXTURE_PATH="${PROJECT_SOURCE_DIR}/tests/support/runtime_fixture/make-runtime-fixture"
  STAGE_RUNTIME_PATH="${PROJECT_SOURCE_DIR}/scripts/stage-runtime")

file(GLOB app_runtime_activation_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/activation/*_test.cpp)
zentrova_test(app_runtime_activation_tests LABEL unit TIMEOUT 300 SOURCES ${app_runtime_activation_test_sources}
  LIBS zentrova::runtime)
target_include_directories(app_runtime_activation_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/activation ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(app_runtime_activation_tests PRIVATE
  FAKE_CLI_PATH="${ZENTROVA_FAKE_CLI}"
  ZENTROVA_CLI_PATH="$<TARGET_FILE:zentrova-cli>"
  FAKE_GATEWAY_PATH="$<TARGET_FILE:fake-gateway>")
add_dependencies(app_runtime_activation_tests zentrova-cli fake-gateway)
