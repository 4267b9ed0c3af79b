# Tests of the switch to the packaged runtime: the deep status and pin as
# tables, the activation against our own CLI (and the fake CLI for answers
# ours never gives), the adoption prompt, and the Chrome setup run.
set(ZENTROVA_FAKE_CLI ${PROJECT_SOURCE_DIR}/tests/support/fake_cli/fake-cli)
file(GLOB app_runtime_activation_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/runtime_activation/*_test.cpp)
zentrova_test(app_runtime_activation_tests LABEL unit TIMEOUT 300 SOURCES ${app_runtime_activation_test_sources}
  LIBS zentrova_runtime_activation)
target_include_directories(app_runtime_activation_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/runtime_activation ${CMAKE_CURRENT_LIST_DIR}/runtime)
target_compile_definitions(app_runtime_activation_tests PRIVATE
  FAKE_CLI_PATH="${ZENTROVA_FAKE_CLI}"
  ZENTROVA_CLI_PATH="$<$<TARGET_EXISTS:zentrova-cli>:$<TARGET_FILE:zentrova-cli>>"
  FAKE_GATEWAY_PATH="$<$<TARGET_EXISTS:fake-gateway>:$<TARGET_FILE:fake-gateway>>")
if(TARGET zentrova-cli AND TARGET fake-gateway)
  add_dependencies(app_runtime_activation_tests zentrova-cli fake-gateway)
endif()
